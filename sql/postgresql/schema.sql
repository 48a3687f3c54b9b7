-- Message store for PostgreSQL, reached through ODBC (psqlODBC). The
-- procedures are FUNCTIONs: PostgreSQL cannot return rows from a PROCEDURE
-- through ODBC, while {CALL f(?)} on a function returns its rows. Names are
-- folded to lower case; callers match them without regard to case.
-- Running the script again keeps the tables and their rows, adds the columns
-- and indexes an earlier version lacked and replaces the functions. Times are
-- local, to the second.

CREATE TABLE IF NOT EXISTS CMPP2_SendQueue (
    ID                  bigserial PRIMARY KEY,
    LID                 bigint NOT NULL DEFAULT 0,
    TP_udhi             bigint NOT NULL DEFAULT 0,
    Msg_Id              bigint NOT NULL DEFAULT 0,
    Pk_total            bigint NOT NULL DEFAULT 1,
    Pk_number           bigint NOT NULL DEFAULT 1,
    Registered_Delivery bigint NOT NULL DEFAULT 0,
    Msg_level           bigint NOT NULL DEFAULT 0,
    Service_Id          text   NOT NULL DEFAULT '',
    Fee_UserType        bigint NOT NULL DEFAULT 0,
    Fee_terminal_Id     text   NOT NULL DEFAULT '',
    TP_pId              bigint NOT NULL DEFAULT 0,
    Msg_Fmt             bigint NOT NULL DEFAULT 15,
    FeeType             text   NOT NULL DEFAULT '01',
    FeeCode             text   NOT NULL DEFAULT '000',
    ValId_Time          text   NOT NULL DEFAULT '',
    At_Time             text   NOT NULL DEFAULT '',
    Src_Id              text   NOT NULL DEFAULT '',
    Dest_terminal_Id    text   NOT NULL DEFAULT '',
    Msg_Content         text   NOT NULL DEFAULT '',
    MT_BaseFetchFlag    bigint NOT NULL DEFAULT 1,
    MT_Status           bigint NOT NULL DEFAULT 0,   -- 0 queued, 1 sent, 2 finished (see CMPP2_EXPIRESUBMIT)
    MT_SequenceID       bigint,
    MT_SendCount        bigint NOT NULL DEFAULT 0,
    MT_Date             timestamp(0),
    MT_QueueDate        timestamp(0) NOT NULL DEFAULT localtimestamp(0),
    MT_InstanceID       text,          -- the instance that claimed or sent the row (see CMPP2_GETMESSAGE)
    MT_LeaseUntil       timestamp(0)   -- until when that claim holds
);
-- The fetch reads only these two: queued rows and sent rows, however many
-- finished ones the table holds. They replace a full index of earlier versions.
CREATE INDEX IF NOT EXISTS CMPP2_SendQueue_Queued ON CMPP2_SendQueue (MT_BaseFetchFlag, ID)
    WHERE MT_Status = 0;
CREATE INDEX IF NOT EXISTS CMPP2_SendQueue_Sent ON CMPP2_SendQueue (MT_BaseFetchFlag, MT_Date)
    WHERE MT_Status = 1;
DROP INDEX IF EXISTS CMPP2_SendQueue_Fetch;

CREATE TABLE IF NOT EXISTS CMPP2_Submit (
    ID                  bigint PRIMARY KEY,   -- the queue row's ID
    LID                 bigint,
    MT_SequenceID       bigint,
    MT_SendCount        bigint,
    MT_BaseFetchFlag    bigint,
    MT_Date             timestamp(0),
    Msg_Id              bigint,               -- NULL until the gateway accepts it
    Pk_total            bigint,
    Pk_number           bigint,
    Registered_Delivery bigint,
    Msg_level           bigint,
    Service_Id          text,
    Fee_UserType        bigint,
    Fee_terminal_Id     text,
    TP_pId              bigint,
    TP_udhi             bigint,
    Msg_Fmt             bigint,
    Msg_src             text,
    FeeType             text,
    FeeCode             text,
    ValId_Time          text,
    At_Time             text,
    Src_Id              text,
    Dest_terminal_Id    text,
    Msg_Content         text,
    Stat                text,
    Stat_Date           timestamp(0),
    MT_FlowRefusals     bigint NOT NULL DEFAULT 0,  -- sends refused for flow control (Result 8)
    MT_InstanceID       text                        -- the instance whose Sequence_Id MT_SequenceID is
);
-- Upgrading a database of an earlier version, which left every sent row in
-- state 1 for ever: those whose fate is known become finished, once.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_name = 'cmpp2_submit' AND column_name = 'mt_flowrefusals') THEN
        ALTER TABLE CMPP2_Submit ADD COLUMN MT_FlowRefusals bigint NOT NULL DEFAULT 0;
        UPDATE CMPP2_SendQueue q SET MT_Status = 2
         WHERE q.MT_Status = 1
           AND EXISTS (SELECT 1 FROM CMPP2_Submit s
                        WHERE s.ID = q.ID
                          AND (s.Msg_Id IS NOT NULL
                               OR EXISTS (SELECT 1 FROM CMPP2_Submit_Error e
                                           WHERE e.MT_SequenceID = s.MT_SequenceID
                                             AND e.MT_Date = s.MT_Date)));
    END IF;
END
$$;
-- An answer looks for the unanswered submission with its Sequence_Id
-- (MT_SequenceID = ? AND Msg_Id IS NULL): both in one index, or the planner
-- may AND the Sequence_Id with every unanswered row of the Msg_Id index,
-- which grows with the backlog. It replaces an index on MT_SequenceID alone.
CREATE INDEX IF NOT EXISTS CMPP2_Submit_SequenceMsgId ON CMPP2_Submit (MT_SequenceID, Msg_Id);
DROP INDEX IF EXISTS CMPP2_Submit_Sequence;
CREATE INDEX IF NOT EXISTS CMPP2_Submit_MsgId ON CMPP2_Submit (Msg_Id);

CREATE TABLE IF NOT EXISTS CMPP2_Submit_Error (
    ErrorID             bigserial PRIMARY KEY,
    MT_SequenceID       bigint,
    MT_SendCount        bigint,
    MT_BaseFetchFlag    bigint,
    MT_Date             timestamp(0),
    Msg_Id              bigint,
    Pk_total            bigint,
    Pk_number           bigint,
    Registered_Delivery bigint,
    Msg_level           bigint,
    Service_Id          text,
    Fee_UserType        bigint,
    Fee_terminal_Id     text,
    TP_pId              bigint,
    TP_udhi             bigint,
    Msg_Fmt             bigint,
    Msg_src             text,
    FeeType             text,
    FeeCode             text,
    ValId_Time          text,
    At_Time             text,
    Src_Id              text,
    Dest_terminal_Id    text,
    Msg_Content         text,
    ErrorCode           bigint,
    ErrorInfo           text,
    Error_Date          timestamp(0) NOT NULL DEFAULT localtimestamp(0),
    MT_InstanceID       text
);
CREATE INDEX IF NOT EXISTS CMPP2_Submit_Error_Sequence ON CMPP2_Submit_Error (MT_SequenceID);

-- Several instances on one database. A database of an earlier version gets
-- the columns once; its sent rows belong to the instance that sent them, the
-- one whose InstanceId is its fetch flag (the default of that setting).
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_name = 'cmpp2_sendqueue' AND column_name = 'mt_instanceid') THEN
        ALTER TABLE CMPP2_SendQueue ADD COLUMN MT_InstanceID text;
        ALTER TABLE CMPP2_SendQueue ADD COLUMN MT_LeaseUntil timestamp(0);
        UPDATE CMPP2_SendQueue SET MT_InstanceID = MT_BaseFetchFlag::text WHERE MT_Status <> 0;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_name = 'cmpp2_submit' AND column_name = 'mt_instanceid') THEN
        ALTER TABLE CMPP2_Submit ADD COLUMN MT_InstanceID text;
        UPDATE CMPP2_Submit SET MT_InstanceID = MT_BaseFetchFlag::text;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_name = 'cmpp2_submit_error' AND column_name = 'mt_instanceid') THEN
        ALTER TABLE CMPP2_Submit_Error ADD COLUMN MT_InstanceID text;
        UPDATE CMPP2_Submit_Error SET MT_InstanceID = MT_BaseFetchFlag::text;
    END IF;
END
$$;
-- The fetch finds the caller's own claimed rows through this one.
CREATE INDEX IF NOT EXISTS CMPP2_SendQueue_Claimed ON CMPP2_SendQueue (MT_BaseFetchFlag, MT_InstanceID, ID)
    WHERE MT_Status = 0;

CREATE TABLE IF NOT EXISTS CMPP2_Deliver (
    ID                  bigserial PRIMARY KEY,
    Msg_Id              bigint NOT NULL,
    Dest_Id             text,
    Service_Id          text,
    TP_pid              bigint,
    TP_udhi             bigint,
    Msg_Fmt             bigint,
    Src_terminal_Id     text,
    Registered_Delivery bigint,
    Msg_Length          bigint,
    Msg_Content         text,
    Recv_Date           timestamp(0)
);
CREATE INDEX IF NOT EXISTS CMPP2_Deliver_MsgId ON CMPP2_Deliver (Msg_Id);

CREATE TABLE IF NOT EXISTS CMPP2_Report (
    ID                  bigserial PRIMARY KEY,
    Msg_Id              bigint NOT NULL,
    Dest_Id             text,
    Service_Id          text,
    TP_pid              bigint,
    TP_udhi             bigint,
    Msg_Fmt             bigint,
    Src_terminal_Id     text,
    Registered_Delivery bigint,
    Msg_Length          bigint,
    MT_Msg_Id           bigint,
    Stat                text,
    Submit_time         text,
    Done_time           text,
    Dest_terminal_Id    text,
    SMSC_sequence       bigint,
    Recv_Date           timestamp(0)
);
CREATE INDEX IF NOT EXISTS CMPP2_Report_MsgId ON CMPP2_Report (Msg_Id);
-- A submission's answer recorded after its report looks the report up here.
CREATE INDEX IF NOT EXISTS CMPP2_Report_MTMsgId ON CMPP2_Report (MT_Msg_Id);

-- What CMPP 3.0 carries beyond 2.0: the terminal types (0 a real number, 1 a
-- pseudo code) and LinkID. Under 2.0 they keep their defaults.
ALTER TABLE CMPP2_SendQueue ADD COLUMN IF NOT EXISTS Fee_terminal_type bigint NOT NULL DEFAULT 0,
                            ADD COLUMN IF NOT EXISTS Dest_terminal_type bigint NOT NULL DEFAULT 0,
                            ADD COLUMN IF NOT EXISTS LinkID text NOT NULL DEFAULT '';
ALTER TABLE CMPP2_Submit ADD COLUMN IF NOT EXISTS Fee_terminal_type bigint,
                         ADD COLUMN IF NOT EXISTS Dest_terminal_type bigint,
                         ADD COLUMN IF NOT EXISTS LinkID text;
ALTER TABLE CMPP2_Submit_Error ADD COLUMN IF NOT EXISTS Fee_terminal_type bigint,
                               ADD COLUMN IF NOT EXISTS Dest_terminal_type bigint,
                               ADD COLUMN IF NOT EXISTS LinkID text;
ALTER TABLE CMPP2_Deliver ADD COLUMN IF NOT EXISTS Src_terminal_type bigint,
                          ADD COLUMN IF NOT EXISTS LinkID text;
ALTER TABLE CMPP2_Report ADD COLUMN IF NOT EXISTS Src_terminal_type bigint,
                         ADD COLUMN IF NOT EXISTS LinkID text;

-- The procedures' clock: local time shifted by ShiftSeconds (0 in service;
-- tests move it to see the resend rule at work).
CREATE TABLE IF NOT EXISTS CMPP2_Clock (ShiftSeconds bigint NOT NULL DEFAULT 0);
INSERT INTO CMPP2_Clock (ShiftSeconds) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM CMPP2_Clock);

-- (PL/pgSQL: its plan is kept for the session, where an SQL function is
-- planned again at every call.)
CREATE OR REPLACE FUNCTION CMPP2_Now() RETURNS timestamp(0) LANGUAGE plpgsql STABLE AS $$
BEGIN
    RETURN (date_trunc('second', localtimestamp)
            + make_interval(secs => COALESCE((SELECT ShiftSeconds FROM CMPP2_Clock LIMIT 1), 0)))::timestamp(0);
END
$$;

-- How long an instance's claim on a queue row holds: from the fetch that
-- claimed it, and again from each send. Longer than the 60 seconds after
-- which an unanswered send is sent again, so that the instance that sent a
-- row is the one to resend it while it lives; when it is gone, the row goes
-- to any instance once the lease has run out.
CREATE TABLE IF NOT EXISTS CMPP2_Lease (LeaseSeconds bigint NOT NULL DEFAULT 120);
INSERT INTO CMPP2_Lease (LeaseSeconds) SELECT 120 WHERE NOT EXISTS (SELECT 1 FROM CMPP2_Lease);

-- A claim runs until MT_LeaseUntil; a sent row is its sender's until the
-- lease has passed since the send (MT_Date), so that a send costs no more
-- than before instances.
CREATE OR REPLACE FUNCTION CMPP2_LeaseEnd() RETURNS timestamp(0) LANGUAGE plpgsql STABLE AS $$
BEGIN
    RETURN CMPP2_Now() + make_interval(secs => COALESCE((SELECT LeaseSeconds FROM CMPP2_Lease LIMIT 1), 120));
END
$$;
CREATE OR REPLACE FUNCTION CMPP2_LeaseStart() RETURNS timestamp(0) LANGUAGE plpgsql STABLE AS $$
BEGIN
    RETURN CMPP2_Now() - make_interval(secs => COALESCE((SELECT LeaseSeconds FROM CMPP2_Lease LIMIT 1), 120));
END
$$;

-- Rows to send for this fetch flag: a page of at most 1000, in queue order.
-- They are the queued rows, and the rows sent at least 60 seconds ago that
-- got no answer (no Msg_Id, not rejected) and went unanswered fewer than 3
-- times (a refusal for flow control is an answer, so it does not count). Each
-- half reads its own partial index: finished rows are never visited.
-- $2 InstanceID: the page is claimed for the calling instance until
-- CMPP2_LeaseEnd(); rows under another instance's claim are passed over, and
-- rows another fetch is claiming at this moment are skipped (SKIP LOCKED), so
-- two instances never get the same row. The caller's own claimed rows come
-- first, so that each fetch renews the claim on every row the instance still
-- holds (the program skips those it has already), whatever rows of lower ID
-- have become free meanwhile. A claim that runs out unsent (its instance is
-- gone) leaves the row to any instance. Without an instance (an older
-- caller) the rows claimed by none are served, as before instances.
DROP FUNCTION IF EXISTS CMPP2_GETMESSAGE(bigint);
DROP FUNCTION IF EXISTS CMPP2_GETMESSAGE(bigint, text);
CREATE FUNCTION CMPP2_GETMESSAGE(MT_BaseFetchFlag bigint, InstanceID text DEFAULT NULL)
RETURNS TABLE (ID bigint, LID bigint, TP_udhi bigint, Msg_Id bigint, Pk_total bigint,
               Pk_number bigint, Registered_Delivery bigint, Msg_level bigint, Service_Id text,
               Fee_UserType bigint, Fee_terminal_Id text, TP_pId bigint, Msg_Fmt bigint,
               FeeType text, FeeCode text, ValId_Time text, At_Time text, Src_Id text,
               Dest_terminal_Id text, Msg_Content text, Fee_terminal_type bigint,
               Dest_terminal_type bigint, LinkID text)
LANGUAGE sql VOLATILE AS $$
    WITH mine AS (
        SELECT q.ID
          FROM CMPP2_SendQueue q
         WHERE q.MT_Status = 0 AND q.MT_BaseFetchFlag = $1 AND q.MT_InstanceID = $2
         ORDER BY q.ID
         LIMIT 1000
           FOR UPDATE SKIP LOCKED),
    queued AS (
        SELECT q.ID
          FROM CMPP2_SendQueue q
         WHERE q.MT_Status = 0 AND q.MT_BaseFetchFlag = $1
           AND (q.MT_InstanceID IS DISTINCT FROM $2 OR $2 IS NULL)
           AND (q.MT_LeaseUntil IS NULL OR q.MT_LeaseUntil <= CMPP2_Now()
                OR (q.MT_InstanceID IS NULL AND $2 IS NULL))
         ORDER BY q.ID
         LIMIT 1000
           FOR UPDATE SKIP LOCKED),
    due AS (
        SELECT q.ID
          FROM CMPP2_SendQueue q
          JOIN CMPP2_Submit s ON s.ID = q.ID
         WHERE q.MT_Status = 1 AND q.MT_BaseFetchFlag = $1
           AND q.MT_Date <= CMPP2_Now() - interval '60 seconds'
           AND (q.MT_InstanceID IS NOT DISTINCT FROM $2
                OR ((q.MT_LeaseUntil IS NULL OR q.MT_LeaseUntil <= CMPP2_Now())
                    AND q.MT_Date <= CMPP2_LeaseStart()))
           AND s.Msg_Id IS NULL
           AND s.MT_SendCount - s.MT_FlowRefusals < 3
           AND NOT EXISTS (SELECT 1 FROM CMPP2_Submit_Error e
                            WHERE e.MT_SequenceID = s.MT_SequenceID AND e.MT_Date = s.MT_Date
                              AND e.MT_InstanceID IS NOT DISTINCT FROM s.MT_InstanceID)
         ORDER BY q.ID
         LIMIT 1000
           FOR UPDATE OF q SKIP LOCKED),
    page AS (
        SELECT p.ID FROM (SELECT ID, 0 AS Rank FROM mine
                          UNION ALL SELECT ID, 1 FROM queued
                          UNION ALL SELECT ID, 1 FROM due) p
         ORDER BY p.Rank, p.ID
         LIMIT 1000),
    claimed AS (
        UPDATE CMPP2_SendQueue u
           SET MT_InstanceID = COALESCE($2, u.MT_InstanceID), MT_LeaseUntil = CMPP2_LeaseEnd()
          FROM page
         WHERE u.ID = page.ID
        RETURNING u.ID, u.LID, u.TP_udhi, u.Msg_Id, u.Pk_total, u.Pk_number, u.Registered_Delivery,
                  u.Msg_level, u.Service_Id, u.Fee_UserType, u.Fee_terminal_Id, u.TP_pId, u.Msg_Fmt,
                  u.FeeType, u.FeeCode, u.ValId_Time, u.At_Time, u.Src_Id, u.Dest_terminal_Id,
                  u.Msg_Content, u.Fee_terminal_type, u.Dest_terminal_type, u.LinkID)
    SELECT c.ID, c.LID, c.TP_udhi, c.Msg_Id, c.Pk_total, c.Pk_number, c.Registered_Delivery,
           c.Msg_level, c.Service_Id, c.Fee_UserType, c.Fee_terminal_Id, c.TP_pId, c.Msg_Fmt,
           c.FeeType, c.FeeCode, c.ValId_Time, c.At_Time, c.Src_Id, c.Dest_terminal_Id,
           c.Msg_Content, c.Fee_terminal_type, c.Dest_terminal_type, c.LinkID
      FROM claimed c
     ORDER BY c.ID
$$;

-- $1 SubmitID, $2 MT_SequenceID, $3 InstanceID: mark the row sent by this
-- instance and file it in CMPP2_Submit (a resend updates the row already
-- there). The row stays the sender's for the lease from the send (see
-- CMPP2_LeaseStart): it resends it 60 seconds on, and loses it only when it
-- is gone. A mark that comes late from an instance that lost the row (its
-- claim ran out before the mark was recorded, or its journal was replayed
-- after a crash, and another instance took the row) is not taken: the row is
-- the other instance's now, and so are its Sequence_Id and answer. The send
-- happened all the same, so it is counted (MT_SendCount + 1 on the queue row
-- and on its CMPP2_Submit row), and the caller hears of it: one row, Ignored
-- 1 for such a mark, 0 otherwise. (The program reads Ignored when a
-- procedure returns it; an SP's own procedure that returns nothing works as
-- before.)
DROP FUNCTION IF EXISTS CMPP2_UPDATESUBMIT(bigint, bigint);
DROP FUNCTION IF EXISTS CMPP2_UPDATESUBMIT(bigint, bigint, text);
CREATE FUNCTION CMPP2_UPDATESUBMIT(SubmitID bigint, MT_SequenceID bigint, InstanceID text DEFAULT NULL)
RETURNS TABLE (Ignored bigint) LANGUAGE plpgsql AS $$
#variable_conflict use_column
BEGIN
    UPDATE CMPP2_SendQueue q
       SET MT_Status = 1, MT_SequenceID = $2, MT_SendCount = q.MT_SendCount + 1,
           MT_Date = (SELECT CMPP2_Now()), MT_InstanceID = COALESCE($3, q.MT_InstanceID)
     WHERE q.ID = $1
       AND ($3 IS NULL OR q.MT_InstanceID IS NULL OR q.MT_InstanceID = $3
            OR (q.MT_Status = 0 AND (q.MT_LeaseUntil IS NULL OR q.MT_LeaseUntil <= (SELECT CMPP2_Now()))));
    IF FOUND THEN
        -- The mark was taken: the row is this instance's.
        INSERT INTO CMPP2_Submit (ID, LID, MT_SequenceID, MT_SendCount, MT_BaseFetchFlag, MT_Date,
                                  Msg_Id, Pk_total, Pk_number, Registered_Delivery, Msg_level,
                                  Service_Id, Fee_UserType, Fee_terminal_Id, TP_pId, TP_udhi, Msg_Fmt,
                                  Msg_src, FeeType, FeeCode, ValId_Time, At_Time, Src_Id,
                                  Dest_terminal_Id, Msg_Content, MT_InstanceID,
                                  Fee_terminal_type, Dest_terminal_type, LinkID)
        SELECT q.ID, q.LID, q.MT_SequenceID, q.MT_SendCount, q.MT_BaseFetchFlag, q.MT_Date,
               NULL, q.Pk_total, q.Pk_number, q.Registered_Delivery, q.Msg_level,
               q.Service_Id, q.Fee_UserType, q.Fee_terminal_Id, q.TP_pId, q.TP_udhi, q.Msg_Fmt,
               NULL, q.FeeType, q.FeeCode, q.ValId_Time, q.At_Time, q.Src_Id,
               q.Dest_terminal_Id, q.Msg_Content, q.MT_InstanceID,
               q.Fee_terminal_type, q.Dest_terminal_type, q.LinkID
          FROM CMPP2_SendQueue q
         WHERE q.ID = $1
        ON CONFLICT (ID) DO UPDATE SET
               MT_SequenceID = EXCLUDED.MT_SequenceID,
               MT_SendCount = EXCLUDED.MT_SendCount,
               MT_BaseFetchFlag = EXCLUDED.MT_BaseFetchFlag,
               MT_Date = EXCLUDED.MT_Date,
               MT_InstanceID = EXCLUDED.MT_InstanceID;
        RETURN QUERY SELECT 0::bigint;
        RETURN;
    END IF;
    -- Another instance holds the row: only the send is counted.
    UPDATE CMPP2_SendQueue q SET MT_SendCount = q.MT_SendCount + 1 WHERE q.ID = $1;
    IF NOT FOUND THEN
        RETURN QUERY SELECT 0::bigint; -- no such row: nothing was taken from anyone
        RETURN;
    END IF;
    UPDATE CMPP2_Submit s SET MT_SendCount = s.MT_SendCount + 1 WHERE s.ID = $1;
    RETURN QUERY SELECT 1::bigint;
END
$$;

-- $1 SequenceID, $2 Msg_Id: the most recent unanswered submission with this
-- Sequence_Id (they start again at every program start) gets the Msg_Id;
-- recording the same answer twice changes nothing. History and status report
-- are recorded by different threads in either order: a report stored first
-- found no row to write its state on, so the row takes it now. The lock on
-- the Msg_Id (shared with CMPP2_RECEIVEREPORT) makes the second of the two see
-- the first, also when both run at once; each statement of this VOLATILE
-- function sees what was committed before it started. (1129140304 is 'CMPP'
-- in ASCII: the class of this system's advisory locks.) $3 InstanceID: only
-- that instance's submissions are looked at, for every instance numbers its
-- SUBMITs from 1; without it (an older caller), any instance's. A row that
-- names no instance (filed by an SP's own CMPP2_UPDATESUBMIT) is anyone's.
-- This one and the two after it run once a record: PL/pgSQL, which parses
-- them once a session where an SQL function is parsed at every call, with a
-- plan made for each call's values (a plan kept for the session could be
-- one made while the tables were still small).
DROP FUNCTION IF EXISTS CMPP2_SUBMITHISTORY(bigint, bigint);
DROP FUNCTION IF EXISTS CMPP2_SUBMITHISTORY(bigint, bigint, text);
CREATE FUNCTION CMPP2_SUBMITHISTORY(SequenceID bigint, Msg_Id bigint, InstanceID text DEFAULT NULL)
RETURNS void LANGUAGE plpgsql SET plan_cache_mode = force_custom_plan AS $$
#variable_conflict use_column
BEGIN
    PERFORM pg_advisory_xact_lock(1129140304, hashint8($2));
    UPDATE CMPP2_Submit u
       SET Msg_Id = $2
     WHERE u.ID = (SELECT s.ID FROM CMPP2_Submit s
                    WHERE s.MT_SequenceID = $1 AND s.Msg_Id IS NULL
                      AND ($3 IS NULL OR s.MT_InstanceID IS NULL OR s.MT_InstanceID = $3)
                    ORDER BY s.MT_Date DESC, s.ID DESC
                    LIMIT 1)
       AND NOT EXISTS (SELECT 1 FROM CMPP2_Submit d
                        WHERE d.MT_SequenceID = $1 AND d.Msg_Id = $2
                          AND ($3 IS NULL OR d.MT_InstanceID IS NULL OR d.MT_InstanceID = $3));
    UPDATE CMPP2_Submit u
       SET Stat = r.Stat, Stat_Date = r.Recv_Date
      FROM (SELECT rr.Stat, rr.Recv_Date FROM CMPP2_Report rr
             WHERE rr.MT_Msg_Id = $2 ORDER BY rr.ID DESC LIMIT 1) r
     WHERE u.Msg_Id = $2;
END
$$;

-- An inbound message, stored once: the same DELIVER again (the gateway
-- resending it, or a replay from the journal after a crash) is not stored
-- twice. A repeat is the same Msg_Id from the same handset to the same number
-- with the same content: gateways that reuse a Msg_Id, or send 0, would
-- otherwise lose short replies ("TD", "1", "Y") from other handsets. A Msg_Id
-- of 0 is no identity at all and never makes a repeat.
-- $11 Src_terminal_type and $12 LinkID come with CMPP 3.0. Every earlier
-- signature goes first: an overload left behind would be called instead.
DO $$
DECLARE f regprocedure;
BEGIN
    FOR f IN SELECT p.oid::regprocedure FROM pg_proc p
              WHERE p.proname = 'cmpp2_receivemessage' AND pg_function_is_visible(p.oid) LOOP
        EXECUTE 'DROP FUNCTION ' || f::text;
    END LOOP;
END
$$;
CREATE FUNCTION CMPP2_RECEIVEMESSAGE(Msg_ID bigint, Dest_Id text, Service_Id text,
                                     TP_pid bigint, TP_udhi bigint, Msg_Fmt bigint,
                                     Src_terminal_Id text, Registered_Delivery bigint,
                                     Msg_Length bigint, Msg_Content text,
                                     Src_terminal_type bigint DEFAULT NULL, LinkID text DEFAULT NULL)
RETURNS void LANGUAGE plpgsql SET plan_cache_mode = force_custom_plan AS $$
#variable_conflict use_column
BEGIN
    INSERT INTO CMPP2_Deliver (Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt,
                               Src_terminal_Id, Registered_Delivery, Msg_Length, Msg_Content,
                               Recv_Date, Src_terminal_type, LinkID)
    SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, (SELECT CMPP2_Now()), $11, $12
     WHERE $1 = 0
        OR NOT EXISTS (SELECT 1 FROM CMPP2_Deliver d
                        WHERE d.Msg_Id = $1 AND d.Src_terminal_Id IS NOT DISTINCT FROM $7
                          AND d.Dest_Id IS NOT DISTINCT FROM $2
                          AND d.Msg_Content IS NOT DISTINCT FROM $10);
END
$$;

-- A status report, stored once (same Msg_Id, submission, state and time), and
-- its state written on the submission whose Msg_Id is MT_Msg_Id ($10). When
-- that Msg_Id is not recorded yet, CMPP2_SUBMITHISTORY takes the state from
-- here; the lock on it is the one CMPP2_SUBMITHISTORY takes.
-- $16 Src_terminal_type and $17 LinkID come with CMPP 3.0. Every earlier
-- signature goes first, as for CMPP2_RECEIVEMESSAGE.
DO $$
DECLARE f regprocedure;
BEGIN
    FOR f IN SELECT p.oid::regprocedure FROM pg_proc p
              WHERE p.proname = 'cmpp2_receivereport' AND pg_function_is_visible(p.oid) LOOP
        EXECUTE 'DROP FUNCTION ' || f::text;
    END LOOP;
END
$$;
CREATE FUNCTION CMPP2_RECEIVEREPORT(Msg_ID bigint, Dest_Id text, Service_Id text,
                                    TP_pid bigint, TP_udhi bigint, Msg_Fmt bigint,
                                    Src_terminal_Id text, Registered_Delivery bigint,
                                    Msg_Length bigint, MT_Msg_Id bigint, Stat text,
                                    Submit_time text, Done_time text, Dest_terminal_Id text,
                                    SMSC_sequence bigint,
                                    Src_terminal_type bigint DEFAULT NULL, LinkID text DEFAULT NULL)
RETURNS void LANGUAGE plpgsql SET plan_cache_mode = force_custom_plan AS $$
#variable_conflict use_column
BEGIN
    PERFORM pg_advisory_xact_lock(1129140304, hashint8($10));
    INSERT INTO CMPP2_Report (Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt,
                              Src_terminal_Id, Registered_Delivery, Msg_Length, MT_Msg_Id, Stat,
                              Submit_time, Done_time, Dest_terminal_Id, SMSC_sequence, Recv_Date,
                              Src_terminal_type, LinkID)
    SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, (SELECT CMPP2_Now()), $16, $17
     WHERE NOT EXISTS (SELECT 1 FROM CMPP2_Report r
                        WHERE r.Msg_Id = $1 AND r.MT_Msg_Id IS NOT DISTINCT FROM $10
                          AND r.Stat IS NOT DISTINCT FROM $11
                          AND r.Done_time IS NOT DISTINCT FROM $13);
    UPDATE CMPP2_Submit s
       SET Stat = $11, Stat_Date = (SELECT CMPP2_Now())
     WHERE s.Msg_Id = $10;
END
$$;

-- $1 SequenceID: a SUBMIT refused for flow control (CMPP Result 8) is no
-- verdict on the message. The most recent unanswered submission with this
-- Sequence_Id counts the refusal and goes back to the queue, until it has
-- been refused 10 times. One row: Requeued 1 when the row is queued again
-- (also when a replay finds it queued already), 0 when it is not (the caller
-- then files it in CMPP2_Submit_Error); Refusals, the refusals counted so far.
-- $2 InstanceID: the submission is this instance's, and the row queued again
-- stays claimed by it (its next fetch sends it again).
DROP FUNCTION IF EXISTS CMPP2_SUBMITRETRY(bigint);
DROP FUNCTION IF EXISTS CMPP2_SUBMITRETRY(bigint, text);
CREATE FUNCTION CMPP2_SUBMITRETRY(SequenceID bigint, InstanceID text DEFAULT NULL)
RETURNS TABLE (Requeued bigint, Refusals bigint) LANGUAGE plpgsql AS $$
DECLARE
    target bigint;
    state bigint;
    refused bigint := 0;
BEGIN
    SELECT s.ID INTO target
      FROM CMPP2_Submit s
     WHERE s.MT_SequenceID = $1 AND s.Msg_Id IS NULL
       AND ($2 IS NULL OR s.MT_InstanceID IS NULL OR s.MT_InstanceID = $2)
     ORDER BY s.MT_Date DESC, s.ID DESC
     LIMIT 1;
    IF target IS NULL THEN
        RETURN QUERY SELECT 0::bigint, 0::bigint;
        RETURN;
    END IF;
    SELECT q.MT_Status INTO state FROM CMPP2_SendQueue q WHERE q.ID = target FOR UPDATE;
    IF state = 1 THEN
        UPDATE CMPP2_Submit s SET MT_FlowRefusals = s.MT_FlowRefusals + 1
         WHERE s.ID = target
        RETURNING s.MT_FlowRefusals INTO refused;
        IF refused < 10 THEN
            UPDATE CMPP2_SendQueue q SET MT_Status = 0, MT_LeaseUntil = CMPP2_LeaseEnd()
             WHERE q.ID = target;
            state := 0;
        END IF;
    ELSE
        SELECT s.MT_FlowRefusals INTO refused FROM CMPP2_Submit s WHERE s.ID = target;
    END IF;
    RETURN QUERY SELECT CASE WHEN state = 0 THEN 1::bigint ELSE 0::bigint END, COALESCE(refused, 0);
END
$$;

-- $1 MT_BaseFetchFlag; called before each fetch. Rows the resend rule has
-- stopped sending (sent 3 times without an answer, refusals for flow control
-- not counted, the last time 60 seconds ago or more) are copied once into
-- CMPP2_Submit_Error with ErrorCode -1. Then sent rows whose fate is known
-- (accepted, rejected or given up) leave the sent state (MT_Status 2), at
-- most 5000 a call, so that the index of sent rows holds only open ones.
-- One row: Expired, the number of rows copied by this call.
-- $2 InstanceID: only the rows this instance sent, and those of an instance
-- whose claim has run out (it is gone: its rows are not left open for ever).
DROP FUNCTION IF EXISTS CMPP2_EXPIRESUBMIT(bigint);
DROP FUNCTION IF EXISTS CMPP2_EXPIRESUBMIT(bigint, text);
CREATE FUNCTION CMPP2_EXPIRESUBMIT(MT_BaseFetchFlag bigint, InstanceID text DEFAULT NULL)
RETURNS TABLE (Expired bigint) LANGUAGE plpgsql AS $$
DECLARE
    copied bigint;
BEGIN
    INSERT INTO CMPP2_Submit_Error (MT_SequenceID, MT_SendCount, MT_BaseFetchFlag, MT_Date, Msg_Id,
                                    Pk_total, Pk_number, Registered_Delivery, Msg_level, Service_Id,
                                    Fee_UserType, Fee_terminal_Id, TP_pId, TP_udhi, Msg_Fmt, Msg_src,
                                    FeeType, FeeCode, ValId_Time, At_Time, Src_Id, Dest_terminal_Id,
                                    Msg_Content, ErrorCode, ErrorInfo, MT_InstanceID,
                                    Fee_terminal_type, Dest_terminal_type, LinkID)
    SELECT s.MT_SequenceID, s.MT_SendCount, s.MT_BaseFetchFlag, s.MT_Date, s.Msg_Id,
           s.Pk_total, s.Pk_number, s.Registered_Delivery, s.Msg_level, s.Service_Id,
           s.Fee_UserType, s.Fee_terminal_Id, s.TP_pId, s.TP_udhi, s.Msg_Fmt, s.Msg_src,
           s.FeeType, s.FeeCode, s.ValId_Time, s.At_Time, s.Src_Id, s.Dest_terminal_Id,
           s.Msg_Content, -1, '发送3次均无应答', s.MT_InstanceID,
           s.Fee_terminal_type, s.Dest_terminal_type, s.LinkID
      FROM CMPP2_SendQueue q
      JOIN CMPP2_Submit s ON s.ID = q.ID
     WHERE q.MT_Status = 1 AND q.MT_BaseFetchFlag = $1
       AND ($2 IS NULL OR q.MT_InstanceID IS NULL OR q.MT_InstanceID = $2
            OR ((q.MT_LeaseUntil IS NULL OR q.MT_LeaseUntil <= CMPP2_Now())
                AND q.MT_Date <= CMPP2_LeaseStart()))
       AND q.MT_Date <= CMPP2_Now() - interval '60 seconds'
       AND s.Msg_Id IS NULL
       AND s.MT_SendCount - s.MT_FlowRefusals >= 3
       AND NOT EXISTS (SELECT 1 FROM CMPP2_Submit_Error e
                        WHERE e.MT_SequenceID = s.MT_SequenceID AND e.MT_Date = s.MT_Date
                          AND e.MT_InstanceID IS NOT DISTINCT FROM s.MT_InstanceID)
     ORDER BY q.ID;
    GET DIAGNOSTICS copied = ROW_COUNT;
    UPDATE CMPP2_SendQueue u
       SET MT_Status = 2
     WHERE u.ID IN (SELECT q.ID
                      FROM CMPP2_SendQueue q
                      JOIN CMPP2_Submit s ON s.ID = q.ID
                     WHERE q.MT_Status = 1 AND q.MT_BaseFetchFlag = $1
                       AND ($2 IS NULL OR q.MT_InstanceID IS NULL OR q.MT_InstanceID = $2
                            OR ((q.MT_LeaseUntil IS NULL OR q.MT_LeaseUntil <= CMPP2_Now())
                                AND q.MT_Date <= CMPP2_LeaseStart()))
                       AND (s.Msg_Id IS NOT NULL
                            OR EXISTS (SELECT 1 FROM CMPP2_Submit_Error e
                                        WHERE e.MT_SequenceID = s.MT_SequenceID
                                          AND e.MT_Date = s.MT_Date
                                          AND e.MT_InstanceID IS NOT DISTINCT FROM s.MT_InstanceID))
                     LIMIT 5000);
    RETURN QUERY SELECT copied;
END
$$;

-- Retention. The rows of the slice a CMPP2_PURGE call picked, per instance,
-- so that the program can archive exactly the rows it then deletes. The
-- slice lives only from one call to the next: UNLOGGED (no WAL for keys that
-- a crash may lose; the rows they name are then picked again). Done is 0.
CREATE UNLOGGED TABLE IF NOT EXISTS CMPP2_PurgeSlice (
    InstanceID          text   NOT NULL DEFAULT '',
    TableName           text   NOT NULL,
    KeyID               bigint NOT NULL,
    Done                bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (InstanceID, TableName, KeyID)
);
ALTER TABLE CMPP2_PurgeSlice SET UNLOGGED;

-- Where each table's picks stand in the current purge run, per instance:
-- the next pick starts after LastKey (NULL: from the first row); Done 1: the
-- table has nothing more to give in this run. Forgotten when a run ends;
-- UNLOGGED: a crash that loses it only starts the run again.
CREATE UNLOGGED TABLE IF NOT EXISTS CMPP2_PurgeMark (
    InstanceID          text   NOT NULL DEFAULT '',
    TableName           text   NOT NULL,
    LastKey             bigint,
    Done                bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (InstanceID, TableName)
);

-- $1 Before: finished rows older than this many days (by CMPP2_Now) leave
-- the store, at most $2 Limit a call; 0 or less keeps everything. Finished
-- rows, picked in this order:
--   CMPP2_Report       received before the cut and matched to its submission
--                      (a report whose submission was never found is kept
--                      for the operator to look at)
--   CMPP2_Deliver      received before the cut
--   CMPP2_Submit_Error for a send made before the cut (MT_Date, or Error_Date
--                      when it has none), unless its queue row is still
--                      queued or sent (the error copy is what stops a resend)
--   CMPP2_Submit       its queue row finished (MT_Status 2: fate known) or
--                      gone, last sent and last reported on before the cut,
--                      and none of its reports left (a report kept keeps
--                      its submission: it never stays behind as one that
--                      found none)
--   CMPP2_SendQueue    finished (MT_Status 2) before the cut, its CMPP2_Submit
--                      row gone or leaving with it
--   CMPP2_Webhook_Event accepted by the receiver (State 1) and made before
--                      the cut (Created, ms since the epoch); pending and
--                      given-up events stay
-- Queued and sent rows (MT_Status 0 and 1) are never touched.
-- $3 Archive: 0 pick a slice and delete it; 1 pick a slice and keep it (the
-- program reads and archives it); 2 delete the slice picked by the last call
-- with 1; 3 start a run (forget where the last one stopped). $4 InstanceID:
-- whose slice (instances purging one database at once keep their slices
-- apart).
-- A run is the calls until one picks fewer than Limit. Within a run each
-- table's picks go on after the last key picked (CMPP2_PurgeMark), and a
-- table that gave fewer rows than it had room for is not read again: a
-- slice never walks again over the rows kept before it, nor over the index
-- entries of the rows deleted before it (dead until a vacuum, and walked
-- by every scan from the first key). The call that ends a run forgets the
-- marks, so the next run looks at every row again.
-- One row per table: TableName, Purged (deleted by this call), Selected
-- (picked by this call and not deleted yet), OldestSeconds (age of the
-- oldest finished row the table keeps, NULL when none, and on every call but
-- the one that ends a run: that deletes its last slice, or picks nothing).
-- Each step is one set-based statement; the counts come from the statements
-- themselves.
DROP FUNCTION IF EXISTS CMPP2_PURGE(bigint, bigint, bigint, text);
CREATE FUNCTION CMPP2_PURGE(Before bigint, "Limit" bigint, Archive bigint DEFAULT 0,
                            InstanceID text DEFAULT NULL)
RETURNS TABLE (TableName text, Purged bigint, Selected bigint, OldestSeconds bigint)
-- The per-row lookups make the planner's cost of a pick large enough to
-- compile it (JIT): some 400 ms a statement, for a slice that runs in tens.
SET jit = off
LANGUAGE plpgsql AS $$
#variable_conflict use_column
DECLARE
    mode bigint := COALESCE($3, 0);
    inst text := COALESCE($4, '');
    now_ timestamp(0) := CMPP2_Now();
    cut timestamp(0) := CMPP2_Now() - make_interval(days => GREATEST(COALESCE($1, 0), 0)::int);
    lim bigint := GREATEST(COALESCE($2, 0), 0);
    room bigint;
    n bigint;
    top bigint;
    after bigint;
    finished bigint;
    last_slice boolean := false; -- this call ends the run
    names text[] := ARRAY['CMPP2_Report', 'CMPP2_Deliver', 'CMPP2_Submit_Error', 'CMPP2_Submit', 'CMPP2_SendQueue',
                          'CMPP2_Webhook_Event'];
    keys text[] := ARRAY['ID', 'ID', 'ErrorID', 'ID', 'ID', 'Event_Id'];
    -- The finished rows of each table after its mark, oldest keys first; $1
    -- cut, $2 room, $3 inst, $4 the mark. Written once, used to pick a slice
    -- (mode 1) or to delete at once (mode 0: no slice is kept, the rows go
    -- in the same statement). The checks on other tables are scalar
    -- subqueries, one index lookup per candidate row: as EXISTS the planner
    -- may join them to the whole other table (a merge anti-join walked the
    -- 1.25 million finished queue rows of a 5 million row store, for every
    -- slice, to find the first queued one).
    picks text[] := ARRAY[
        'SELECT r.ID FROM CMPP2_Report r WHERE r.ID > $4 AND r.Recv_Date < $1
            AND (SELECT 1 FROM CMPP2_Submit s WHERE s.Msg_Id = r.MT_Msg_Id LIMIT 1) IS NOT NULL
          ORDER BY r.ID LIMIT $2',
        'SELECT d.ID FROM CMPP2_Deliver d WHERE d.ID > $4 AND d.Recv_Date < $1 ORDER BY d.ID LIMIT $2',
        'SELECT e.ErrorID FROM CMPP2_Submit_Error e WHERE e.ErrorID > $4 AND COALESCE(e.MT_Date, e.Error_Date) < $1
            AND (SELECT 1 FROM CMPP2_Submit s JOIN CMPP2_SendQueue q ON q.ID = s.ID
                  WHERE s.MT_SequenceID = e.MT_SequenceID AND s.MT_Date = e.MT_Date
                    AND q.MT_Status IN (0, 1) LIMIT 1) IS NULL
          ORDER BY e.ErrorID LIMIT $2',
        'SELECT s.ID FROM CMPP2_Submit s WHERE s.ID > $4 AND s.MT_Date < $1 AND COALESCE(s.Stat_Date, s.MT_Date) < $1
            AND COALESCE((SELECT q.MT_Status FROM CMPP2_SendQueue q WHERE q.ID = s.ID), 2) NOT IN (0, 1)
            AND (s.Msg_Id IS NULL
                 OR (SELECT 1 FROM CMPP2_Report r
                      WHERE r.MT_Msg_Id = s.Msg_Id
                        AND (SELECT 1 FROM CMPP2_PurgeSlice p
                              WHERE p.InstanceID = $3 AND p.TableName = ''CMPP2_Report'' AND p.KeyID = r.ID) IS NULL
                      LIMIT 1) IS NULL)
          ORDER BY s.ID LIMIT $2',
        -- A queue row goes once its submission is gone (deleted just
        -- before, in mode 0) or picked with it (mode 1).
        'SELECT q.ID FROM CMPP2_SendQueue q WHERE q.ID > $4 AND q.MT_Status = 2
            AND COALESCE(q.MT_Date, q.MT_QueueDate) < $1
            AND ((SELECT 1 FROM CMPP2_Submit s WHERE s.ID = q.ID) IS NULL
                 OR (SELECT 1 FROM CMPP2_PurgeSlice p
                      WHERE p.InstanceID = $3 AND p.TableName = ''CMPP2_Submit'' AND p.KeyID = q.ID) IS NOT NULL)
          ORDER BY q.ID LIMIT $2',
        'SELECT w.Event_Id FROM CMPP2_Webhook_Event w
          WHERE w.Event_Id > $4 AND w.State = 1
            AND w.Created < (EXTRACT(EPOCH FROM $1::timestamptz) * 1000)::bigint
          ORDER BY w.Event_Id LIMIT $2'];
    picked bigint[] := ARRAY[0, 0, 0, 0, 0, 0];
    deleted bigint[] := ARRAY[0, 0, 0, 0, 0, 0];
BEGIN
    IF mode IN (0, 1, 3) THEN
        DELETE FROM CMPP2_PurgeSlice p WHERE p.InstanceID = inst;
    END IF;
    IF mode = 3 THEN
        DELETE FROM CMPP2_PurgeMark m WHERE m.InstanceID = inst;
    END IF;
    IF mode IN (0, 1) AND COALESCE($1, 0) > 0 THEN
        room := lim;
        FOR i IN 1 .. array_length(names, 1) LOOP
            EXIT WHEN room <= 0;
            after := NULL;
            finished := 0;
            SELECT m.LastKey, m.Done INTO after, finished
              FROM CMPP2_PurgeMark m WHERE m.InstanceID = inst AND m.TableName = names[i];
            CONTINUE WHEN finished = 1;
            after := COALESCE(after, -9223372036854775808);
            IF mode = 0 THEN
                -- The keys as an array: an index scan per key, where IN (...)
                -- may be planned as a scan of the whole table per slice.
                EXECUTE format('WITH gone AS (DELETE FROM %s t WHERE t.%s = ANY (ARRAY(%s)) RETURNING t.%s) '
                               'SELECT count(*), max(k) FROM gone AS g(k)', names[i], keys[i], picks[i], keys[i])
                    INTO n, top USING cut, room, inst, after;
                deleted[i] := n;
            ELSE
                EXECUTE format('WITH picked AS (INSERT INTO CMPP2_PurgeSlice (InstanceID, TableName, KeyID) '
                               'SELECT $3, %L, k FROM (%s) AS x(k) RETURNING KeyID) '
                               'SELECT count(*), max(KeyID) FROM picked', names[i], picks[i])
                    INTO n, top USING cut, room, inst, after;
                picked[i] := n;
            END IF;
            INSERT INTO CMPP2_PurgeMark AS m (InstanceID, TableName, LastKey, Done)
            VALUES (inst, names[i], top, CASE WHEN n < room THEN 1 ELSE 0 END)
            ON CONFLICT (InstanceID, TableName)
            DO UPDATE SET LastKey = COALESCE(EXCLUDED.LastKey, m.LastKey), Done = EXCLUDED.Done;
            room := room - n;
        END LOOP;
        IF room > 0 THEN
            -- A slice that is not full ends the run: the next one starts from the first rows.
            DELETE FROM CMPP2_PurgeMark m WHERE m.InstanceID = inst;
            last_slice := mode = 0 OR room = lim; -- mode 1: nothing picked, nothing to delete
        END IF;
    END IF;
    IF mode = 2 THEN
        SELECT count(*) < lim INTO last_slice FROM CMPP2_PurgeSlice p WHERE p.InstanceID = inst AND p.Done = 0;
        -- Each table's keys as an array, as above: however the slice table's
        -- statistics stand, an index scan per key.
        FOR i IN 1 .. array_length(names, 1) LOOP
            EXECUTE format('DELETE FROM %s t WHERE t.%s = ANY (ARRAY(SELECT p.KeyID FROM CMPP2_PurgeSlice p '
                           'WHERE p.InstanceID = $1 AND p.TableName = %L AND p.Done = 0))',
                           names[i], keys[i], names[i])
                USING inst;
            GET DIAGNOSTICS n = ROW_COUNT;
            deleted[i] := n;
        END LOOP;
        -- The slice is gone with its rows.
        DELETE FROM CMPP2_PurgeSlice p WHERE p.InstanceID = inst;
    END IF;
    RETURN QUERY
    SELECT names[i], deleted[i], picked[i],
           CASE WHEN last_slice THEN EXTRACT(EPOCH FROM now_ - (CASE i
               WHEN 1 THEN (SELECT r.Recv_Date FROM CMPP2_Report r
                             WHERE EXISTS (SELECT 1 FROM CMPP2_Submit s WHERE s.Msg_Id = r.MT_Msg_Id)
                             ORDER BY r.ID LIMIT 1)
               WHEN 2 THEN (SELECT d.Recv_Date FROM CMPP2_Deliver d ORDER BY d.ID LIMIT 1)
               WHEN 3 THEN (SELECT COALESCE(e.MT_Date, e.Error_Date) FROM CMPP2_Submit_Error e
                             ORDER BY e.ErrorID LIMIT 1)
               WHEN 4 THEN (SELECT s.MT_Date FROM CMPP2_Submit s WHERE s.Msg_Id IS NOT NULL ORDER BY s.ID LIMIT 1)
               WHEN 5 THEN (SELECT COALESCE(q.MT_Date, q.MT_QueueDate) FROM CMPP2_SendQueue q
                             WHERE q.MT_Status = 2 ORDER BY q.ID LIMIT 1)
               ELSE (SELECT to_timestamp(w.Created / 1000.0)::timestamp FROM CMPP2_Webhook_Event w
                      WHERE w.State = 1 ORDER BY w.Event_Id LIMIT 1)
           END))::bigint END
      FROM generate_series(1, 6) AS i;
END
$$;

-- The HTTP API: a request's reference per token, so that a retry gets the
-- ids of the first time (same body) or a conflict (another body).
CREATE TABLE IF NOT EXISTS CMPP2_Api_Request (
    Token_Name          text   NOT NULL,
    Reference           text   NOT NULL,
    Body_Hash           text   NOT NULL,   -- SHA-256 of the message as sent, keys sorted
    Ids                 text   NOT NULL,   -- the queue IDs answered, comma-separated
    Created             bigint NOT NULL,   -- ms since the epoch
    PRIMARY KEY (Token_Name, Reference)
);

-- Webhooks: how far the CMPP2_Deliver ('mo') and CMPP2_Report ('report')
-- rows have been turned into events, and the events to post. State 0
-- pending, 1 accepted by the receiver, 2 given up; Next_Try and Created in
-- ms since the epoch. Instances sharing the database take turns on the
-- cursor (a row lock) and on the events (claimed with SKIP LOCKED).
CREATE TABLE IF NOT EXISTS CMPP2_Webhook_Cursor (
    Name                text PRIMARY KEY,
    Last_Id             bigint NOT NULL
);
CREATE TABLE IF NOT EXISTS CMPP2_Webhook_Event (
    Event_Id            bigserial PRIMARY KEY,
    Type                text   NOT NULL,
    Source_Id           bigint NOT NULL,
    Payload             text   NOT NULL,
    State               bigint NOT NULL DEFAULT 0,
    Tries               bigint NOT NULL DEFAULT 0,
    Next_Try            bigint NOT NULL,
    Created             bigint NOT NULL,
    Last_Error          text,
    UNIQUE (Type, Source_Id)
);
CREATE INDEX IF NOT EXISTS CMPP2_Webhook_Event_Due ON CMPP2_Webhook_Event (State, Type, Next_Try);
