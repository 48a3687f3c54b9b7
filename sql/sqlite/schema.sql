-- Message store for the embedded SQLite database. The program creates a
-- missing database file with this script and then stores the bodies of the
-- procedures (the CMPP2_*.sql files beside this one) in CMPP2_Procedures.
-- A store made by an earlier version gets the newer columns and indexes when
-- the program opens it.
-- Times are local, 'YYYY-MM-DD HH:MM:SS'.

-- Outbound queue. Applications insert rows with MT_Status 0 (queued); the
-- program sets MT_Status 1 (sent) when it has handed a row to the gateway,
-- and keeps the row's sending state (Sequence_Id, number of sends, time of the
-- last send) here and in CMPP2_Submit. A refusal for flow control puts it back
-- to 0; CMPP2_EXPIRESUBMIT sets 2 (finished) once its fate is known: accepted
-- (CMPP2_Submit.Msg_Id), rejected or given up (CMPP2_Submit_Error).
-- MT_BaseFetchFlag picks the program instance that sends it.
CREATE TABLE CMPP2_SendQueue (
    ID                  INTEGER PRIMARY KEY AUTOINCREMENT,
    LID                 INTEGER NOT NULL DEFAULT 0,
    TP_udhi             INTEGER NOT NULL DEFAULT 0,
    Msg_Id              INTEGER NOT NULL DEFAULT 0,
    Pk_total            INTEGER NOT NULL DEFAULT 1,
    Pk_number           INTEGER NOT NULL DEFAULT 1,
    Registered_Delivery INTEGER NOT NULL DEFAULT 0,
    Msg_level           INTEGER NOT NULL DEFAULT 0,
    Service_Id          TEXT    NOT NULL DEFAULT '',
    Fee_UserType        INTEGER NOT NULL DEFAULT 0,
    Fee_terminal_Id     TEXT    NOT NULL DEFAULT '',
    TP_pId              INTEGER NOT NULL DEFAULT 0,
    Msg_Fmt             INTEGER NOT NULL DEFAULT 15,
    FeeType             TEXT    NOT NULL DEFAULT '01',
    FeeCode             TEXT    NOT NULL DEFAULT '000',
    ValId_Time          TEXT    NOT NULL DEFAULT '',
    At_Time             TEXT    NOT NULL DEFAULT '',
    Src_Id              TEXT    NOT NULL DEFAULT '',
    Dest_terminal_Id    TEXT    NOT NULL DEFAULT '',
    Msg_Content         TEXT    NOT NULL DEFAULT '',
    MT_BaseFetchFlag    INTEGER NOT NULL DEFAULT 1,
    MT_Status           INTEGER NOT NULL DEFAULT 0,
    MT_SequenceID       INTEGER,
    MT_SendCount        INTEGER NOT NULL DEFAULT 0,
    MT_Date             TEXT,
    MT_QueueDate        TEXT    NOT NULL DEFAULT (datetime('now', 'localtime')),
    MT_InstanceID       TEXT,   -- the instance that sent the row (InstanceId)
    -- CMPP 3.0 only: 0 a real number, 1 a pseudo code; the SUBMIT's LinkID.
    Fee_terminal_type   INTEGER NOT NULL DEFAULT 0,
    Dest_terminal_type  INTEGER NOT NULL DEFAULT 0,
    LinkID              TEXT    NOT NULL DEFAULT ''
);
-- The fetch reads only these two: queued rows and sent rows, however many
-- finished ones the table holds.
CREATE INDEX CMPP2_SendQueue_Queued ON CMPP2_SendQueue (MT_BaseFetchFlag, ID) WHERE MT_Status = 0;
CREATE INDEX CMPP2_SendQueue_Sent ON CMPP2_SendQueue (MT_BaseFetchFlag, MT_Date) WHERE MT_Status = 1;

-- One row per queued row handed to the gateway (same ID), updated on a resend.
-- Msg_Id stays NULL until the gateway accepts the submission; Stat is the
-- delivery state of its status report; MT_FlowRefusals counts the sends
-- refused for flow control (Result 8).
CREATE TABLE CMPP2_Submit (
    ID                  INTEGER PRIMARY KEY,
    LID                 INTEGER,
    MT_SequenceID       INTEGER,
    MT_SendCount        INTEGER,
    MT_BaseFetchFlag    INTEGER,
    MT_Date             TEXT,
    Msg_Id              INTEGER,
    Pk_total            INTEGER,
    Pk_number           INTEGER,
    Registered_Delivery INTEGER,
    Msg_level           INTEGER,
    Service_Id          TEXT,
    Fee_UserType        INTEGER,
    Fee_terminal_Id     TEXT,
    TP_pId              INTEGER,
    TP_udhi             INTEGER,
    Msg_Fmt             INTEGER,
    Msg_src             TEXT,
    FeeType             TEXT,
    FeeCode             TEXT,
    ValId_Time          TEXT,
    At_Time             TEXT,
    Src_Id              TEXT,
    Dest_terminal_Id    TEXT,
    Msg_Content         TEXT,
    Stat                TEXT,
    Stat_Date           TEXT,
    MT_FlowRefusals     INTEGER NOT NULL DEFAULT 0,
    MT_InstanceID       TEXT,
    Fee_terminal_type   INTEGER,
    Dest_terminal_type  INTEGER,
    LinkID              TEXT
);
CREATE INDEX CMPP2_Submit_Sequence ON CMPP2_Submit (MT_SequenceID);
CREATE INDEX CMPP2_Submit_MsgId ON CMPP2_Submit (Msg_Id);

-- Rejected submissions: a copy of the CMPP2_Submit row with the Result, or
-- with a negative ErrorCode of the program's own (-1: never answered).
CREATE TABLE CMPP2_Submit_Error (
    ErrorID             INTEGER PRIMARY KEY AUTOINCREMENT,
    MT_SequenceID       INTEGER,
    MT_SendCount        INTEGER,
    MT_BaseFetchFlag    INTEGER,
    MT_Date             TEXT,
    Msg_Id              INTEGER,
    Pk_total            INTEGER,
    Pk_number           INTEGER,
    Registered_Delivery INTEGER,
    Msg_level           INTEGER,
    Service_Id          TEXT,
    Fee_UserType        INTEGER,
    Fee_terminal_Id     TEXT,
    TP_pId              INTEGER,
    TP_udhi             INTEGER,
    Msg_Fmt             INTEGER,
    Msg_src             TEXT,
    FeeType             TEXT,
    FeeCode             TEXT,
    ValId_Time          TEXT,
    At_Time             TEXT,
    Src_Id              TEXT,
    Dest_terminal_Id    TEXT,
    Msg_Content         TEXT,
    ErrorCode           INTEGER,
    ErrorInfo           TEXT,
    Error_Date          TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    MT_InstanceID       TEXT,
    Fee_terminal_type   INTEGER,
    Dest_terminal_type  INTEGER,
    LinkID              TEXT
);
CREATE INDEX CMPP2_Submit_Error_Sequence ON CMPP2_Submit_Error (MT_SequenceID);

-- Inbound messages (CMPP_DELIVER with Registered_Delivery 0).
CREATE TABLE CMPP2_Deliver (
    ID                  INTEGER PRIMARY KEY AUTOINCREMENT,
    Msg_Id              INTEGER NOT NULL,
    Dest_Id             TEXT,
    Service_Id          TEXT,
    TP_pid              INTEGER,
    TP_udhi             INTEGER,
    Msg_Fmt             INTEGER,
    Src_terminal_Id     TEXT,
    Registered_Delivery INTEGER,
    Msg_Length          INTEGER,
    Msg_Content         TEXT,
    Recv_Date           TEXT,
    Src_terminal_type   INTEGER, -- CMPP 3.0 only
    LinkID              TEXT
);
CREATE INDEX CMPP2_Deliver_MsgId ON CMPP2_Deliver (Msg_Id);

-- Status reports (CMPP_DELIVER with Registered_Delivery 1).
CREATE TABLE CMPP2_Report (
    ID                  INTEGER PRIMARY KEY AUTOINCREMENT,
    Msg_Id              INTEGER NOT NULL,
    Dest_Id             TEXT,
    Service_Id          TEXT,
    TP_pid              INTEGER,
    TP_udhi             INTEGER,
    Msg_Fmt             INTEGER,
    Src_terminal_Id     TEXT,
    Registered_Delivery INTEGER,
    Msg_Length          INTEGER,
    MT_Msg_Id           INTEGER,
    Stat                TEXT,
    Submit_time         TEXT,
    Done_time           TEXT,
    Dest_terminal_Id    TEXT,
    SMSC_sequence       INTEGER,
    Recv_Date           TEXT,
    Src_terminal_type   INTEGER, -- CMPP 3.0 only
    LinkID              TEXT
);
CREATE INDEX CMPP2_Report_MsgId ON CMPP2_Report (Msg_Id);
-- A submission's answer recorded after its report looks the report up here.
CREATE INDEX CMPP2_Report_MTMsgId ON CMPP2_Report (MT_Msg_Id);

-- The procedures' clock: local time shifted by ShiftSeconds (always 0 in
-- service; tests move it to see the resend rule at work).
CREATE TABLE CMPP2_Clock (ShiftSeconds INTEGER NOT NULL DEFAULT 0);
INSERT INTO CMPP2_Clock (ShiftSeconds) VALUES (0);
CREATE VIEW CMPP2_Now AS
    SELECT datetime('now', 'localtime',
                    COALESCE((SELECT ShiftSeconds FROM CMPP2_Clock LIMIT 1), 0) || ' seconds') AS Now;

-- Procedure bodies: statements separated by ';', parameters written :name
-- (names match without regard to case; a parameter is declared by appearing
-- in the body). A call runs the whole body in one transaction; the rows of
-- its last SELECT are the call's result. Change one with, for example,
--   sqlite3 CMPP2.db "UPDATE CMPP2_Procedures SET body = readfile('x.sql')
--                     WHERE name = 'CMPP2_GETMESSAGE'"
CREATE TABLE CMPP2_Procedures (
    name TEXT PRIMARY KEY COLLATE NOCASE,
    body TEXT NOT NULL
);

-- Retention (CMPP2_PURGE): the rows of the slice a purge call picked, per
-- instance, so that the program can archive exactly the rows it then
-- deletes. Done: 0 picked, 1 deleted by the last call, 2 deleted before.
CREATE TABLE CMPP2_PurgeSlice (
    InstanceID          TEXT    NOT NULL DEFAULT '',
    TableName           TEXT    NOT NULL,
    KeyID               INTEGER NOT NULL,
    Done                INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (InstanceID, TableName, KeyID)
);
-- Where each table's picks stand in the current purge run, per instance:
-- the next pick starts after LastKey (NULL: from the first row); Done 1: the
-- table has nothing more to give in this run. Forgotten when a run ends.
CREATE TABLE CMPP2_PurgeMark (
    InstanceID          TEXT    NOT NULL DEFAULT '',
    TableName           TEXT    NOT NULL,
    LastKey             INTEGER,
    Done                INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (InstanceID, TableName)
);

-- The HTTP API: a request's reference per token, so that a retry gets the
-- ids of the first time (same body) or a conflict (another body).
CREATE TABLE IF NOT EXISTS CMPP2_Api_Request (
    Token_Name          TEXT    NOT NULL,
    Reference           TEXT    NOT NULL,
    Body_Hash           TEXT    NOT NULL,   -- SHA-256 of the message as sent, keys sorted
    Ids                 TEXT    NOT NULL,   -- the queue IDs answered, comma-separated
    Created             INTEGER NOT NULL,   -- ms since the epoch
    PRIMARY KEY (Token_Name, Reference)
);

-- Webhooks: how far the CMPP2_Deliver ('mo') and CMPP2_Report ('report')
-- rows have been turned into events, and the events to post. State 0
-- pending, 1 accepted by the receiver, 2 given up; Next_Try and Created in
-- ms since the epoch. The receiver drops a repeated Event_Id.
CREATE TABLE IF NOT EXISTS CMPP2_Webhook_Cursor (
    Name                TEXT PRIMARY KEY,
    Last_Id             INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS CMPP2_Webhook_Event (
    Event_Id            INTEGER PRIMARY KEY AUTOINCREMENT,
    Type                TEXT    NOT NULL,
    Source_Id           INTEGER NOT NULL,
    Payload             TEXT    NOT NULL,
    State               INTEGER NOT NULL DEFAULT 0,
    Tries               INTEGER NOT NULL DEFAULT 0,
    Next_Try            INTEGER NOT NULL,
    Created             INTEGER NOT NULL,
    Last_Error          TEXT,
    UNIQUE (Type, Source_Id)
);
CREATE INDEX IF NOT EXISTS CMPP2_Webhook_Event_Due ON CMPP2_Webhook_Event (State, Type, Next_Try);
