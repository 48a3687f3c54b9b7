-- Message store for SQL Server (T-SQL), reached through ODBC (the vendor's
-- driver or FreeTDS). Run it with sqlcmd in the SP's database; it keeps
-- existing tables and replaces the procedures (SQL Server 2016 SP1 or later
-- for CREATE OR ALTER). Kept in step by hand with sql/sqlite and
-- sql/postgresql; not exercised by the project's tests.

IF OBJECT_ID(N'dbo.CMPP2_SendQueue', N'U') IS NULL
CREATE TABLE dbo.CMPP2_SendQueue (
    ID                  int IDENTITY(1,1) PRIMARY KEY,
    LID                 int NOT NULL DEFAULT 0,
    TP_udhi             tinyint NOT NULL DEFAULT 0,
    Msg_Id              bigint NOT NULL DEFAULT 0,
    Pk_total            tinyint NOT NULL DEFAULT 1,
    Pk_number           tinyint NOT NULL DEFAULT 1,
    Registered_Delivery tinyint NOT NULL DEFAULT 0,
    Msg_level           tinyint NOT NULL DEFAULT 0,
    Service_Id          varchar(10) NOT NULL DEFAULT '',
    Fee_UserType        tinyint NOT NULL DEFAULT 0,
    Fee_terminal_Id     varchar(32) NOT NULL DEFAULT '',
    TP_pId              tinyint NOT NULL DEFAULT 0,
    Msg_Fmt             tinyint NOT NULL DEFAULT 15,
    FeeType             varchar(2) NOT NULL DEFAULT '01',
    FeeCode             varchar(6) NOT NULL DEFAULT '000',
    ValId_Time          varchar(17) NOT NULL DEFAULT '',
    At_Time             varchar(17) NOT NULL DEFAULT '',
    Src_Id              varchar(21) NOT NULL DEFAULT '',
    Dest_terminal_Id    varchar(32) NOT NULL DEFAULT '',
    Msg_Content         nvarchar(2000) NOT NULL DEFAULT N'',
    MT_BaseFetchFlag    int NOT NULL DEFAULT 1,
    MT_Status           int NOT NULL DEFAULT 0,   -- 0 queued, 1 sent, 2 finished (see CMPP2_EXPIRESUBMIT)
    MT_SequenceID       bigint NULL,
    MT_SendCount        int NOT NULL DEFAULT 0,
    MT_Date             datetime NULL,
    MT_QueueDate        datetime NOT NULL DEFAULT GETDATE(),
    MT_InstanceID       nvarchar(64) NULL,  -- the instance that claimed or sent the row (see CMPP2_GETMESSAGE)
    MT_LeaseUntil       datetime NULL       -- until when that claim holds
);
GO
-- The fetch reads only these filtered indexes: queued rows and sent rows,
-- however many finished ones the table holds. They replace a full index of
-- earlier versions.
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'CMPP2_SendQueue_Queued')
CREATE INDEX CMPP2_SendQueue_Queued ON dbo.CMPP2_SendQueue (MT_BaseFetchFlag, ID)
    WHERE MT_Status = 0;
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'CMPP2_SendQueue_Sent')
CREATE INDEX CMPP2_SendQueue_Sent ON dbo.CMPP2_SendQueue (MT_BaseFetchFlag, MT_Date)
    WHERE MT_Status = 1;
IF EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'CMPP2_SendQueue_Fetch')
DROP INDEX CMPP2_SendQueue_Fetch ON dbo.CMPP2_SendQueue;
GO

IF OBJECT_ID(N'dbo.CMPP2_Submit', N'U') IS NULL
CREATE TABLE dbo.CMPP2_Submit (
    ID                  int PRIMARY KEY,          -- the queue row's ID
    LID                 int NULL,
    MT_SequenceID       bigint NULL,
    MT_SendCount        int NULL,
    MT_BaseFetchFlag    int NULL,
    MT_Date             datetime NULL,
    Msg_Id              bigint NULL,              -- NULL until the gateway accepts it
    Pk_total            tinyint NULL,
    Pk_number           tinyint NULL,
    Registered_Delivery tinyint NULL,
    Msg_level           tinyint NULL,
    Service_Id          varchar(10) NULL,
    Fee_UserType        tinyint NULL,
    Fee_terminal_Id     varchar(32) NULL,
    TP_pId              tinyint NULL,
    TP_udhi             tinyint NULL,
    Msg_Fmt             tinyint NULL,
    Msg_src             varchar(6) NULL,
    FeeType             varchar(2) NULL,
    FeeCode             varchar(6) NULL,
    ValId_Time          varchar(17) NULL,
    At_Time             varchar(17) NULL,
    Src_Id              varchar(21) NULL,
    Dest_terminal_Id    varchar(32) NULL,
    Msg_Content         nvarchar(2000) NULL,
    Stat                varchar(7) NULL,
    Stat_Date           datetime NULL,
    MT_FlowRefusals     int NOT NULL DEFAULT 0,   -- sends refused for flow control (Result 8)
    MT_InstanceID       nvarchar(64) NULL         -- the instance whose Sequence_Id MT_SequenceID is
);
GO
-- Upgrading a database of an earlier version, which left every sent row in
-- state 1 for ever: those whose fate is known become finished, once.
IF COL_LENGTH(N'dbo.CMPP2_Submit', N'MT_FlowRefusals') IS NULL
BEGIN
    ALTER TABLE dbo.CMPP2_Submit ADD MT_FlowRefusals int NOT NULL DEFAULT 0;
    EXEC (N'UPDATE q SET MT_Status = 2 FROM dbo.CMPP2_SendQueue q JOIN dbo.CMPP2_Submit s ON s.ID = q.ID
            WHERE q.MT_Status = 1
              AND (s.Msg_Id IS NOT NULL
                   OR EXISTS (SELECT 1 FROM dbo.CMPP2_Submit_Error e
                               WHERE e.MT_SequenceID = s.MT_SequenceID AND e.MT_Date = s.MT_Date))');
END
GO
-- An answer looks for the unanswered submission with its Sequence_Id
-- (MT_SequenceID = ? AND Msg_Id IS NULL): both in one index. It replaces an
-- index on MT_SequenceID alone.
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'CMPP2_Submit_SequenceMsgId')
CREATE INDEX CMPP2_Submit_SequenceMsgId ON dbo.CMPP2_Submit (MT_SequenceID, Msg_Id);
IF EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'CMPP2_Submit_Sequence'
           AND object_id = OBJECT_ID(N'dbo.CMPP2_Submit'))
DROP INDEX CMPP2_Submit_Sequence ON dbo.CMPP2_Submit;
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'CMPP2_Submit_MsgId')
CREATE INDEX CMPP2_Submit_MsgId ON dbo.CMPP2_Submit (Msg_Id);
GO

IF OBJECT_ID(N'dbo.CMPP2_Submit_Error', N'U') IS NULL
CREATE TABLE dbo.CMPP2_Submit_Error (
    ErrorID             int IDENTITY(1,1) PRIMARY KEY,
    MT_SequenceID       bigint NULL,
    MT_SendCount        int NULL,
    MT_BaseFetchFlag    int NULL,
    MT_Date             datetime NULL,
    Msg_Id              bigint NULL,
    Pk_total            tinyint NULL,
    Pk_number           tinyint NULL,
    Registered_Delivery tinyint NULL,
    Msg_level           tinyint NULL,
    Service_Id          varchar(10) NULL,
    Fee_UserType        tinyint NULL,
    Fee_terminal_Id     varchar(32) NULL,
    TP_pId              tinyint NULL,
    TP_udhi             tinyint NULL,
    Msg_Fmt             tinyint NULL,
    Msg_src             varchar(6) NULL,
    FeeType             varchar(2) NULL,
    FeeCode             varchar(6) NULL,
    ValId_Time          varchar(17) NULL,
    At_Time             varchar(17) NULL,
    Src_Id              varchar(21) NULL,
    Dest_terminal_Id    varchar(32) NULL,
    Msg_Content         nvarchar(2000) NULL,
    ErrorCode           int NULL,
    ErrorInfo           nvarchar(100) NULL,
    Error_Date          datetime NOT NULL DEFAULT GETDATE(),
    MT_InstanceID       nvarchar(64) NULL
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'CMPP2_Submit_Error_Sequence')
CREATE INDEX CMPP2_Submit_Error_Sequence ON dbo.CMPP2_Submit_Error (MT_SequenceID);
GO

-- Several instances on one database. A database of an earlier version gets
-- the columns once; its sent rows belong to the instance that sent them, the
-- one whose InstanceId is its fetch flag (the default of that setting).
IF COL_LENGTH(N'dbo.CMPP2_SendQueue', N'MT_InstanceID') IS NULL
BEGIN
    ALTER TABLE dbo.CMPP2_SendQueue ADD MT_InstanceID nvarchar(64) NULL, MT_LeaseUntil datetime NULL;
    EXEC (N'UPDATE dbo.CMPP2_SendQueue SET MT_InstanceID = CONVERT(nvarchar(64), MT_BaseFetchFlag)
            WHERE MT_Status <> 0');
END
GO
-- The fetch finds the caller's own claimed rows through this one.
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'CMPP2_SendQueue_Claimed')
CREATE INDEX CMPP2_SendQueue_Claimed ON dbo.CMPP2_SendQueue (MT_BaseFetchFlag, MT_InstanceID, ID)
    WHERE MT_Status = 0;
GO
IF COL_LENGTH(N'dbo.CMPP2_Submit', N'MT_InstanceID') IS NULL
BEGIN
    ALTER TABLE dbo.CMPP2_Submit ADD MT_InstanceID nvarchar(64) NULL;
    EXEC (N'UPDATE dbo.CMPP2_Submit SET MT_InstanceID = CONVERT(nvarchar(64), MT_BaseFetchFlag)');
END
GO
IF COL_LENGTH(N'dbo.CMPP2_Submit_Error', N'MT_InstanceID') IS NULL
BEGIN
    ALTER TABLE dbo.CMPP2_Submit_Error ADD MT_InstanceID nvarchar(64) NULL;
    EXEC (N'UPDATE dbo.CMPP2_Submit_Error SET MT_InstanceID = CONVERT(nvarchar(64), MT_BaseFetchFlag)');
END
GO

IF OBJECT_ID(N'dbo.CMPP2_Deliver', N'U') IS NULL
CREATE TABLE dbo.CMPP2_Deliver (
    ID                  int IDENTITY(1,1) PRIMARY KEY,
    Msg_Id              bigint NOT NULL,
    Dest_Id             varchar(21) NULL,
    Service_Id          varchar(10) NULL,
    TP_pid              tinyint NULL,
    TP_udhi             tinyint NULL,
    Msg_Fmt             tinyint NULL,
    Src_terminal_Id     varchar(32) NULL,
    Registered_Delivery tinyint NULL,
    Msg_Length          tinyint NULL,
    Msg_Content         nvarchar(1000) NULL,
    Recv_Date           datetime NULL
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'CMPP2_Deliver_MsgId')
CREATE INDEX CMPP2_Deliver_MsgId ON dbo.CMPP2_Deliver (Msg_Id);
GO

IF OBJECT_ID(N'dbo.CMPP2_Report', N'U') IS NULL
CREATE TABLE dbo.CMPP2_Report (
    ID                  int IDENTITY(1,1) PRIMARY KEY,
    Msg_Id              bigint NOT NULL,
    Dest_Id             varchar(21) NULL,
    Service_Id          varchar(10) NULL,
    TP_pid              tinyint NULL,
    TP_udhi             tinyint NULL,
    Msg_Fmt             tinyint NULL,
    Src_terminal_Id     varchar(32) NULL,
    Registered_Delivery tinyint NULL,
    Msg_Length          tinyint NULL,
    MT_Msg_Id           bigint NULL,
    Stat                varchar(7) NULL,
    Submit_time         varchar(10) NULL,
    Done_time           varchar(10) NULL,
    Dest_terminal_Id    varchar(32) NULL,
    SMSC_sequence       bigint NULL,
    Recv_Date           datetime NULL
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'CMPP2_Report_MsgId')
CREATE INDEX CMPP2_Report_MsgId ON dbo.CMPP2_Report (Msg_Id);
GO
-- A submission's answer recorded after its report looks the report up here.
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'CMPP2_Report_MTMsgId')
CREATE INDEX CMPP2_Report_MTMsgId ON dbo.CMPP2_Report (MT_Msg_Id);
GO

-- What CMPP 3.0 carries beyond 2.0: terminal numbers of up to 32 digits, the
-- terminal types (0 a real number, 1 a pseudo code) and LinkID. Under 2.0
-- they keep their defaults. Tables of earlier versions are brought up to it.
IF COL_LENGTH(N'dbo.CMPP2_SendQueue', N'LinkID') IS NULL
    ALTER TABLE dbo.CMPP2_SendQueue ADD Fee_terminal_type tinyint NOT NULL DEFAULT 0,
                                        Dest_terminal_type tinyint NOT NULL DEFAULT 0,
                                        LinkID varchar(20) NOT NULL DEFAULT '';
GO
IF COL_LENGTH(N'dbo.CMPP2_Submit', N'LinkID') IS NULL
    ALTER TABLE dbo.CMPP2_Submit ADD Fee_terminal_type tinyint NULL, Dest_terminal_type tinyint NULL,
                                     LinkID varchar(20) NULL;
GO
IF COL_LENGTH(N'dbo.CMPP2_Submit_Error', N'LinkID') IS NULL
    ALTER TABLE dbo.CMPP2_Submit_Error ADD Fee_terminal_type tinyint NULL, Dest_terminal_type tinyint NULL,
                                           LinkID varchar(20) NULL;
GO
IF COL_LENGTH(N'dbo.CMPP2_Deliver', N'LinkID') IS NULL
    ALTER TABLE dbo.CMPP2_Deliver ADD Src_terminal_type tinyint NULL, LinkID varchar(20) NULL;
GO
IF COL_LENGTH(N'dbo.CMPP2_Report', N'LinkID') IS NULL
    ALTER TABLE dbo.CMPP2_Report ADD Src_terminal_type tinyint NULL, LinkID varchar(20) NULL;
GO
IF COL_LENGTH(N'dbo.CMPP2_SendQueue', N'Dest_terminal_Id') < 32
    ALTER TABLE dbo.CMPP2_SendQueue ALTER COLUMN Dest_terminal_Id varchar(32) NOT NULL;
GO
IF COL_LENGTH(N'dbo.CMPP2_SendQueue', N'Fee_terminal_Id') < 32
    ALTER TABLE dbo.CMPP2_SendQueue ALTER COLUMN Fee_terminal_Id varchar(32) NOT NULL;
GO
IF COL_LENGTH(N'dbo.CMPP2_Submit', N'Dest_terminal_Id') < 32
    ALTER TABLE dbo.CMPP2_Submit ALTER COLUMN Dest_terminal_Id varchar(32) NULL;
GO
IF COL_LENGTH(N'dbo.CMPP2_Submit', N'Fee_terminal_Id') < 32
    ALTER TABLE dbo.CMPP2_Submit ALTER COLUMN Fee_terminal_Id varchar(32) NULL;
GO
IF COL_LENGTH(N'dbo.CMPP2_Submit_Error', N'Dest_terminal_Id') < 32
    ALTER TABLE dbo.CMPP2_Submit_Error ALTER COLUMN Dest_terminal_Id varchar(32) NULL;
GO
IF COL_LENGTH(N'dbo.CMPP2_Submit_Error', N'Fee_terminal_Id') < 32
    ALTER TABLE dbo.CMPP2_Submit_Error ALTER COLUMN Fee_terminal_Id varchar(32) NULL;
GO
IF COL_LENGTH(N'dbo.CMPP2_Deliver', N'Src_terminal_Id') < 32
    ALTER TABLE dbo.CMPP2_Deliver ALTER COLUMN Src_terminal_Id varchar(32) NULL;
GO
IF COL_LENGTH(N'dbo.CMPP2_Report', N'Src_terminal_Id') < 32
    ALTER TABLE dbo.CMPP2_Report ALTER COLUMN Src_terminal_Id varchar(32) NULL;
GO
IF COL_LENGTH(N'dbo.CMPP2_Report', N'Dest_terminal_Id') < 32
    ALTER TABLE dbo.CMPP2_Report ALTER COLUMN Dest_terminal_Id varchar(32) NULL;
GO

-- The procedures' clock: local time shifted by ShiftSeconds (0 in service).
IF OBJECT_ID(N'dbo.CMPP2_Clock', N'U') IS NULL
CREATE TABLE dbo.CMPP2_Clock (ShiftSeconds int NOT NULL DEFAULT 0);
GO
IF NOT EXISTS (SELECT 1 FROM dbo.CMPP2_Clock)
INSERT INTO dbo.CMPP2_Clock (ShiftSeconds) VALUES (0);
GO
CREATE OR ALTER FUNCTION dbo.CMPP2_Now() RETURNS datetime AS
BEGIN
    DECLARE @Shift int = (SELECT TOP 1 ShiftSeconds FROM dbo.CMPP2_Clock);
    RETURN DATEADD(second, ISNULL(@Shift, 0),
                   CAST(CONVERT(varchar(19), GETDATE(), 120) AS datetime));
END
GO

-- How long an instance's claim on a queue row holds: from the fetch that
-- claimed it, and again from each send. Longer than the 60 seconds after
-- which an unanswered send is sent again, so that the instance that sent a
-- row is the one to resend it while it lives; when it is gone, the row goes
-- to any instance once the lease has run out.
IF OBJECT_ID(N'dbo.CMPP2_Lease', N'U') IS NULL
CREATE TABLE dbo.CMPP2_Lease (LeaseSeconds int NOT NULL DEFAULT 120);
GO
IF NOT EXISTS (SELECT 1 FROM dbo.CMPP2_Lease)
INSERT INTO dbo.CMPP2_Lease (LeaseSeconds) VALUES (120);
GO
-- A claim runs until MT_LeaseUntil; a sent row is its sender's until the
-- lease has passed since the send (MT_Date).
CREATE OR ALTER FUNCTION dbo.CMPP2_LeaseEnd() RETURNS datetime AS
BEGIN
    DECLARE @Seconds int = (SELECT TOP 1 LeaseSeconds FROM dbo.CMPP2_Lease);
    RETURN DATEADD(second, ISNULL(@Seconds, 120), dbo.CMPP2_Now());
END
GO

-- Rows to send for this fetch flag: a page of at most 1000, in queue order.
-- They are the queued rows, and the rows sent at least 60 seconds ago that
-- got no answer (no Msg_Id, not rejected) and went unanswered fewer than 3
-- times (a refusal for flow control is an answer, so it does not count). Each
-- half reads its own filtered index: finished rows are never visited.
-- @InstanceID: the page is claimed for the calling instance until
-- CMPP2_LeaseEnd(); rows under another instance's claim are passed over, and
-- rows another fetch is claiming at this moment are skipped (READPAST), so two
-- instances never get the same row. The caller's own claimed rows come
-- first, so that each fetch renews the claim on every row the instance still
-- holds, whatever rows of lower ID have become free meanwhile. A claim that
-- runs out unsent (its instance is gone) leaves the row to any instance.
-- Without an instance (an
-- older caller) the rows claimed by none are served, as before instances.
CREATE OR ALTER PROCEDURE dbo.CMPP2_GETMESSAGE
    @MT_BaseFetchFlag int,
    @InstanceID nvarchar(64) = NULL
AS
BEGIN
    SET NOCOUNT ON;
    SET XACT_ABORT ON;
    DECLARE @Now datetime = dbo.CMPP2_Now();
    DECLARE @Lease int = ISNULL((SELECT TOP 1 LeaseSeconds FROM dbo.CMPP2_Lease), 120);
    DECLARE @LeaseEnd datetime = DATEADD(second, @Lease, @Now);
    DECLARE @LeaseStart datetime = DATEADD(second, -@Lease, @Now);
    DECLARE @Page TABLE (ID int PRIMARY KEY);
    BEGIN TRANSACTION;
    INSERT INTO @Page (ID)
    SELECT TOP (1000) m.ID
      FROM (SELECT * FROM (
            SELECT TOP (1000) q.ID, 0 AS Rank
              FROM dbo.CMPP2_SendQueue q WITH (READPAST, UPDLOCK, ROWLOCK)
             WHERE q.MT_Status = 0 AND q.MT_BaseFetchFlag = @MT_BaseFetchFlag
               AND q.MT_InstanceID = @InstanceID
             ORDER BY q.ID) mine
            UNION ALL
            SELECT * FROM (
            SELECT TOP (1000) q.ID, 1 AS Rank
              FROM dbo.CMPP2_SendQueue q WITH (READPAST, UPDLOCK, ROWLOCK)
             WHERE q.MT_Status = 0 AND q.MT_BaseFetchFlag = @MT_BaseFetchFlag
               AND (@InstanceID IS NULL OR q.MT_InstanceID IS NULL OR q.MT_InstanceID <> @InstanceID)
               AND (q.MT_LeaseUntil IS NULL OR q.MT_LeaseUntil <= @Now
                    OR (q.MT_InstanceID IS NULL AND @InstanceID IS NULL))
             ORDER BY q.ID) queued
            UNION ALL
            SELECT * FROM (
            SELECT TOP (1000) q.ID, 1 AS Rank
              FROM dbo.CMPP2_SendQueue q WITH (READPAST, UPDLOCK, ROWLOCK)
              JOIN dbo.CMPP2_Submit s ON s.ID = q.ID
             WHERE q.MT_Status = 1 AND q.MT_BaseFetchFlag = @MT_BaseFetchFlag
               AND q.MT_Date <= DATEADD(second, -60, @Now)
               AND (q.MT_InstanceID = @InstanceID OR (q.MT_InstanceID IS NULL AND @InstanceID IS NULL)
                    OR ((q.MT_LeaseUntil IS NULL OR q.MT_LeaseUntil <= @Now) AND q.MT_Date <= @LeaseStart))
               AND s.Msg_Id IS NULL
               AND s.MT_SendCount - s.MT_FlowRefusals < 3
               AND NOT EXISTS (SELECT 1 FROM dbo.CMPP2_Submit_Error e
                                WHERE e.MT_SequenceID = s.MT_SequenceID AND e.MT_Date = s.MT_Date
                                  AND (e.MT_InstanceID = s.MT_InstanceID
                                       OR (e.MT_InstanceID IS NULL AND s.MT_InstanceID IS NULL)))
             ORDER BY q.ID) resend) m
     ORDER BY m.Rank, m.ID;
    UPDATE q
       SET MT_InstanceID = ISNULL(@InstanceID, q.MT_InstanceID), MT_LeaseUntil = @LeaseEnd
      FROM dbo.CMPP2_SendQueue q
      JOIN @Page p ON p.ID = q.ID;
    COMMIT;
    SELECT q.ID, q.LID, q.TP_udhi, q.Msg_Id, q.Pk_total, q.Pk_number, q.Registered_Delivery,
           q.Msg_level, q.Service_Id, q.Fee_UserType, q.Fee_terminal_Id, q.TP_pId, q.Msg_Fmt,
           q.FeeType, q.FeeCode, q.ValId_Time, q.At_Time, q.Src_Id, q.Dest_terminal_Id,
           q.Msg_Content, q.Fee_terminal_type, q.Dest_terminal_type, q.LinkID
      FROM dbo.CMPP2_SendQueue q
      JOIN @Page p ON p.ID = q.ID
     ORDER BY q.ID;
END
GO

-- Mark the row sent by this instance and file it in CMPP2_Submit (a resend
-- updates the row already there). The row stays the sender's for the lease
-- from the send (MT_Date): it resends it 60 seconds on, and loses it only
-- when it is gone. A mark that comes late from an instance that lost the row
-- (its claim ran out before the mark was recorded, or its journal was
-- replayed after a crash, and another instance took the row) is not taken:
-- the row is the other instance's now. The send happened all the same, so it
-- is counted (MT_SendCount + 1 on the queue row and its CMPP2_Submit row),
-- and the caller hears of it: one row, Ignored 1 for such a mark, 0
-- otherwise. (The program reads Ignored when a procedure returns it; an SP's
-- own procedure that returns nothing works as before.)
CREATE OR ALTER PROCEDURE dbo.CMPP2_UPDATESUBMIT
    @SubmitID int,
    @MT_SequenceID bigint,
    @InstanceID nvarchar(64) = NULL
AS
BEGIN
    SET NOCOUNT ON;
    SET XACT_ABORT ON;
    DECLARE @Now datetime = dbo.CMPP2_Now();
    BEGIN TRANSACTION;
    UPDATE dbo.CMPP2_SendQueue
       SET MT_Status = 1, MT_SequenceID = @MT_SequenceID, MT_SendCount = MT_SendCount + 1,
           MT_Date = @Now, MT_InstanceID = ISNULL(@InstanceID, MT_InstanceID)
     WHERE ID = @SubmitID
       AND (@InstanceID IS NULL OR MT_InstanceID IS NULL OR MT_InstanceID = @InstanceID
            OR (MT_Status = 0 AND (MT_LeaseUntil IS NULL OR MT_LeaseUntil <= @Now)));
    IF @@ROWCOUNT = 0
    BEGIN
        -- Another instance holds the row (or there is none): only the send is counted.
        DECLARE @Ignored int = 0;
        UPDATE dbo.CMPP2_SendQueue SET MT_SendCount = MT_SendCount + 1 WHERE ID = @SubmitID;
        IF @@ROWCOUNT > 0
        BEGIN
            SET @Ignored = 1;
            UPDATE dbo.CMPP2_Submit SET MT_SendCount = MT_SendCount + 1 WHERE ID = @SubmitID;
        END
        COMMIT;
        SELECT @Ignored AS Ignored;
        RETURN;
    END
    IF EXISTS (SELECT 1 FROM dbo.CMPP2_Submit WHERE ID = @SubmitID)
        UPDATE s
           SET MT_SequenceID = q.MT_SequenceID, MT_SendCount = q.MT_SendCount,
               MT_BaseFetchFlag = q.MT_BaseFetchFlag, MT_Date = q.MT_Date,
               MT_InstanceID = q.MT_InstanceID, Fee_terminal_type = q.Fee_terminal_type,
               Dest_terminal_type = q.Dest_terminal_type, LinkID = q.LinkID
          FROM dbo.CMPP2_Submit s
          JOIN dbo.CMPP2_SendQueue q ON q.ID = s.ID
         WHERE s.ID = @SubmitID;
    ELSE
        INSERT INTO dbo.CMPP2_Submit (ID, LID, MT_SequenceID, MT_SendCount, MT_BaseFetchFlag,
                                      MT_Date, Msg_Id, Pk_total, Pk_number, Registered_Delivery,
                                      Msg_level, Service_Id, Fee_UserType, Fee_terminal_Id,
                                      TP_pId, TP_udhi, Msg_Fmt, Msg_src, FeeType, FeeCode,
                                      ValId_Time, At_Time, Src_Id, Dest_terminal_Id, Msg_Content,
                                      MT_InstanceID, Fee_terminal_type, Dest_terminal_type, LinkID)
        SELECT ID, LID, MT_SequenceID, MT_SendCount, MT_BaseFetchFlag,
               MT_Date, NULL, Pk_total, Pk_number, Registered_Delivery,
               Msg_level, Service_Id, Fee_UserType, Fee_terminal_Id,
               TP_pId, TP_udhi, Msg_Fmt, NULL, FeeType, FeeCode,
               ValId_Time, At_Time, Src_Id, Dest_terminal_Id, Msg_Content,
               MT_InstanceID, Fee_terminal_type, Dest_terminal_type, LinkID
          FROM dbo.CMPP2_SendQueue
         WHERE ID = @SubmitID;
    COMMIT;
    SELECT 0 AS Ignored;
END
GO

-- The most recent unanswered submission with this Sequence_Id (they start
-- again at every program start) gets the Msg_Id; recording the same answer
-- twice changes nothing. History and status report are recorded by different
-- threads in either order: a report stored first found no row to write its
-- state on, so the row takes it now. The lock on the Msg_Id (shared with
-- CMPP2_RECEIVEREPORT) makes the second of the two see the first.
-- @InstanceID: only that instance's submissions are looked at, for every
-- instance numbers its SUBMITs from 1; without it (an older caller), any
-- instance's. A row that names no instance (filed by an SP's own
-- CMPP2_UPDATESUBMIT) is anyone's.
CREATE OR ALTER PROCEDURE dbo.CMPP2_SUBMITHISTORY
    @SequenceID bigint,
    @Msg_Id bigint,
    @InstanceID nvarchar(64) = NULL
AS
BEGIN
    SET NOCOUNT ON;
    SET XACT_ABORT ON;
    DECLARE @Lock nvarchar(255) = N'CMPP2_Stat_' + CONVERT(nvarchar(20), @Msg_Id);
    BEGIN TRANSACTION;
    EXEC sp_getapplock @Resource = @Lock, @LockMode = 'Exclusive', @LockOwner = 'Transaction';
    IF NOT EXISTS (SELECT 1 FROM dbo.CMPP2_Submit
                    WHERE MT_SequenceID = @SequenceID AND Msg_Id = @Msg_Id
                      AND (@InstanceID IS NULL OR MT_InstanceID IS NULL OR MT_InstanceID = @InstanceID))
        UPDATE dbo.CMPP2_Submit
           SET Msg_Id = @Msg_Id
         WHERE ID = (SELECT TOP 1 ID FROM dbo.CMPP2_Submit
                      WHERE MT_SequenceID = @SequenceID AND Msg_Id IS NULL
                        AND (@InstanceID IS NULL OR MT_InstanceID IS NULL OR MT_InstanceID = @InstanceID)
                      ORDER BY MT_Date DESC, ID DESC);
    UPDATE s
       SET Stat = r.Stat, Stat_Date = r.Recv_Date
      FROM dbo.CMPP2_Submit s
     CROSS APPLY (SELECT TOP 1 rr.Stat, rr.Recv_Date FROM dbo.CMPP2_Report rr
                   WHERE rr.MT_Msg_Id = @Msg_Id ORDER BY rr.ID DESC) r
     WHERE s.Msg_Id = @Msg_Id;
    COMMIT;
END
GO

-- An inbound message, stored once: the same DELIVER again (the gateway
-- resending it, or a replay from the journal after a crash) is not stored
-- twice. A repeat is the same Msg_Id from the same handset to the same number
-- with the same content: gateways that reuse a Msg_Id, or send 0, would
-- otherwise lose short replies ("TD", "1", "Y") from other handsets. A Msg_Id
-- of 0 is no identity at all and never makes a repeat.
CREATE OR ALTER PROCEDURE dbo.CMPP2_RECEIVEMESSAGE
    @Msg_ID bigint,
    @Dest_Id varchar(21),
    @Service_Id varchar(10),
    @TP_pid tinyint,
    @TP_udhi tinyint,
    @Msg_Fmt tinyint,
    @Src_terminal_Id varchar(32),
    @Registered_Delivery tinyint,
    @Msg_Length tinyint,
    @Msg_Content nvarchar(1000),
    @Src_terminal_type tinyint = NULL, -- CMPP 3.0
    @LinkID varchar(20) = NULL
AS
BEGIN
    SET NOCOUNT ON;
    IF @Msg_ID <> 0
       AND EXISTS (SELECT 1 FROM dbo.CMPP2_Deliver
                    WHERE Msg_Id = @Msg_ID
                      AND (Src_terminal_Id = @Src_terminal_Id
                           OR (Src_terminal_Id IS NULL AND @Src_terminal_Id IS NULL))
                      AND (Dest_Id = @Dest_Id OR (Dest_Id IS NULL AND @Dest_Id IS NULL))
                      AND (Msg_Content = @Msg_Content OR (Msg_Content IS NULL AND @Msg_Content IS NULL)))
        RETURN;
    INSERT INTO dbo.CMPP2_Deliver (Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt,
                                   Src_terminal_Id, Registered_Delivery, Msg_Length, Msg_Content,
                                   Recv_Date, Src_terminal_type, LinkID)
    VALUES (@Msg_ID, @Dest_Id, @Service_Id, @TP_pid, @TP_udhi, @Msg_Fmt,
            @Src_terminal_Id, @Registered_Delivery, @Msg_Length, @Msg_Content, dbo.CMPP2_Now(),
            @Src_terminal_type, @LinkID);
END
GO

-- A status report, stored once (same Msg_Id, submission, state and time), and
-- its state written on the submission whose Msg_Id is @MT_Msg_Id. When that
-- Msg_Id is not recorded yet, CMPP2_SUBMITHISTORY takes the state from here;
-- the lock on it is the one CMPP2_SUBMITHISTORY takes.
CREATE OR ALTER PROCEDURE dbo.CMPP2_RECEIVEREPORT
    @Msg_ID bigint,
    @Dest_Id varchar(21),
    @Service_Id varchar(10),
    @TP_pid tinyint,
    @TP_udhi tinyint,
    @Msg_Fmt tinyint,
    @Src_terminal_Id varchar(32),
    @Registered_Delivery tinyint,
    @Msg_Length tinyint,
    @MT_Msg_Id bigint,
    @Stat varchar(7),
    @Submit_time varchar(10),
    @Done_time varchar(10),
    @Dest_terminal_Id varchar(32),
    @SMSC_sequence bigint,
    @Src_terminal_type tinyint = NULL, -- CMPP 3.0
    @LinkID varchar(20) = NULL
AS
BEGIN
    SET NOCOUNT ON;
    SET XACT_ABORT ON;
    DECLARE @Now datetime = dbo.CMPP2_Now();
    DECLARE @Lock nvarchar(255) = N'CMPP2_Stat_' + CONVERT(nvarchar(20), @MT_Msg_Id);
    BEGIN TRANSACTION;
    IF @MT_Msg_Id IS NOT NULL
        EXEC sp_getapplock @Resource = @Lock, @LockMode = 'Exclusive', @LockOwner = 'Transaction';
    IF NOT EXISTS (SELECT 1 FROM dbo.CMPP2_Report
                    WHERE Msg_Id = @Msg_ID
                      AND (MT_Msg_Id = @MT_Msg_Id OR (MT_Msg_Id IS NULL AND @MT_Msg_Id IS NULL))
                      AND (Stat = @Stat OR (Stat IS NULL AND @Stat IS NULL))
                      AND (Done_time = @Done_time OR (Done_time IS NULL AND @Done_time IS NULL)))
        INSERT INTO dbo.CMPP2_Report (Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt,
                                      Src_terminal_Id, Registered_Delivery, Msg_Length, MT_Msg_Id,
                                      Stat, Submit_time, Done_time, Dest_terminal_Id,
                                      SMSC_sequence, Recv_Date, Src_terminal_type, LinkID)
        VALUES (@Msg_ID, @Dest_Id, @Service_Id, @TP_pid, @TP_udhi, @Msg_Fmt,
                @Src_terminal_Id, @Registered_Delivery, @Msg_Length, @MT_Msg_Id,
                @Stat, @Submit_time, @Done_time, @Dest_terminal_Id, @SMSC_sequence, @Now,
                @Src_terminal_type, @LinkID);
    UPDATE dbo.CMPP2_Submit SET Stat = @Stat, Stat_Date = @Now WHERE Msg_Id = @MT_Msg_Id;
    COMMIT;
END
GO

-- A SUBMIT refused for flow control (CMPP Result 8) is no verdict on the
-- message: the most recent unanswered submission with this Sequence_Id counts
-- the refusal and goes back to the queue, until it has been refused 10 times.
-- One row: Requeued 1 when the row is queued again (also when a replay finds
-- it queued already), 0 when it is not (the caller then files it in
-- CMPP2_Submit_Error); Refusals, the refusals counted so far. @InstanceID:
-- the submission is this instance's, and the row queued again stays claimed
-- by it (its next fetch sends it again).
CREATE OR ALTER PROCEDURE dbo.CMPP2_SUBMITRETRY
    @SequenceID bigint,
    @InstanceID nvarchar(64) = NULL
AS
BEGIN
    SET NOCOUNT ON;
    SET XACT_ABORT ON;
    DECLARE @Target int, @State int, @Refused int = 0;
    BEGIN TRANSACTION;
    SELECT TOP 1 @Target = ID FROM dbo.CMPP2_Submit WITH (UPDLOCK)
     WHERE MT_SequenceID = @SequenceID AND Msg_Id IS NULL
       AND (@InstanceID IS NULL OR MT_InstanceID IS NULL OR MT_InstanceID = @InstanceID)
     ORDER BY MT_Date DESC, ID DESC;
    IF @Target IS NOT NULL
    BEGIN
        SELECT @State = MT_Status FROM dbo.CMPP2_SendQueue WITH (UPDLOCK) WHERE ID = @Target;
        IF @State = 1
        BEGIN
            UPDATE dbo.CMPP2_Submit SET @Refused = MT_FlowRefusals = MT_FlowRefusals + 1
             WHERE ID = @Target;
            IF @Refused < 10
            BEGIN
                UPDATE dbo.CMPP2_SendQueue SET MT_Status = 0, MT_LeaseUntil = dbo.CMPP2_LeaseEnd()
                 WHERE ID = @Target;
                SET @State = 0;
            END
        END
        ELSE
            SELECT @Refused = MT_FlowRefusals FROM dbo.CMPP2_Submit WHERE ID = @Target;
    END
    COMMIT;
    SELECT CAST(CASE WHEN @State = 0 THEN 1 ELSE 0 END AS bigint) AS Requeued,
           CAST(ISNULL(@Refused, 0) AS bigint) AS Refusals;
END
GO

-- Called before each fetch. Rows the resend rule has stopped sending (sent 3
-- times without an answer, refusals for flow control not counted, the last
-- time 60 seconds ago or more) are copied once into CMPP2_Submit_Error with
-- ErrorCode -1. Then sent rows whose fate is known (accepted, rejected or
-- given up) leave the sent state (MT_Status 2), at most 5000 a call, so that
-- the index of sent rows holds only open ones. One row: Expired, the number
-- of rows copied by this call. @InstanceID: only the rows this instance
-- sent, and those of an instance whose claim has run out (it is gone: its
-- rows are not left open for ever).
CREATE OR ALTER PROCEDURE dbo.CMPP2_EXPIRESUBMIT
    @MT_BaseFetchFlag int,
    @InstanceID nvarchar(64) = NULL
AS
BEGIN
    SET NOCOUNT ON;
    SET XACT_ABORT ON;
    DECLARE @Now datetime = dbo.CMPP2_Now();
    DECLARE @LeaseStart datetime =
        DATEADD(second, -ISNULL((SELECT TOP 1 LeaseSeconds FROM dbo.CMPP2_Lease), 120), @Now);
    DECLARE @Copied bigint;
    BEGIN TRANSACTION;
    INSERT INTO dbo.CMPP2_Submit_Error (MT_SequenceID, MT_SendCount, MT_BaseFetchFlag, MT_Date, Msg_Id,
                                        Pk_total, Pk_number, Registered_Delivery, Msg_level, Service_Id,
                                        Fee_UserType, Fee_terminal_Id, TP_pId, TP_udhi, Msg_Fmt, Msg_src,
                                        FeeType, FeeCode, ValId_Time, At_Time, Src_Id, Dest_terminal_Id,
                                        Msg_Content, ErrorCode, ErrorInfo, MT_InstanceID,
                                        Fee_terminal_type, Dest_terminal_type, LinkID)
    SELECT s.MT_SequenceID, s.MT_SendCount, s.MT_BaseFetchFlag, s.MT_Date, s.Msg_Id,
           s.Pk_total, s.Pk_number, s.Registered_Delivery, s.Msg_level, s.Service_Id,
           s.Fee_UserType, s.Fee_terminal_Id, s.TP_pId, s.TP_udhi, s.Msg_Fmt, s.Msg_src,
           s.FeeType, s.FeeCode, s.ValId_Time, s.At_Time, s.Src_Id, s.Dest_terminal_Id,
           s.Msg_Content, -1, N'发送3次均无应答', s.MT_InstanceID,
           s.Fee_terminal_type, s.Dest_terminal_type, s.LinkID
      FROM dbo.CMPP2_SendQueue q
      JOIN dbo.CMPP2_Submit s ON s.ID = q.ID
     WHERE q.MT_Status = 1 AND q.MT_BaseFetchFlag = @MT_BaseFetchFlag
       AND (@InstanceID IS NULL OR q.MT_InstanceID = @InstanceID OR q.MT_InstanceID IS NULL
            OR ((q.MT_LeaseUntil IS NULL OR q.MT_LeaseUntil <= @Now) AND q.MT_Date <= @LeaseStart))
       AND q.MT_Date <= DATEADD(second, -60, @Now)
       AND s.Msg_Id IS NULL
       AND s.MT_SendCount - s.MT_FlowRefusals >= 3
       AND NOT EXISTS (SELECT 1 FROM dbo.CMPP2_Submit_Error e
                        WHERE e.MT_SequenceID = s.MT_SequenceID AND e.MT_Date = s.MT_Date
                          AND (e.MT_InstanceID = s.MT_InstanceID
                               OR (e.MT_InstanceID IS NULL AND s.MT_InstanceID IS NULL)));
    SET @Copied = @@ROWCOUNT;
    UPDATE TOP (5000) u
       SET MT_Status = 2
      FROM dbo.CMPP2_SendQueue u
      JOIN dbo.CMPP2_Submit s ON s.ID = u.ID
     WHERE u.MT_Status = 1 AND u.MT_BaseFetchFlag = @MT_BaseFetchFlag
       AND (@InstanceID IS NULL OR u.MT_InstanceID = @InstanceID OR u.MT_InstanceID IS NULL
            OR ((u.MT_LeaseUntil IS NULL OR u.MT_LeaseUntil <= @Now) AND u.MT_Date <= @LeaseStart))
       AND (s.Msg_Id IS NOT NULL
            OR EXISTS (SELECT 1 FROM dbo.CMPP2_Submit_Error e
                        WHERE e.MT_SequenceID = s.MT_SequenceID AND e.MT_Date = s.MT_Date
                          AND (e.MT_InstanceID = s.MT_InstanceID
                               OR (e.MT_InstanceID IS NULL AND s.MT_InstanceID IS NULL))));
    COMMIT;
    SELECT @Copied AS Expired;
END
GO

-- Retention. The rows of the slice a CMPP2_PURGE call picked, per instance,
-- so that the program can archive exactly the rows it then deletes. Done: 0
-- picked, 1 deleted by the last call, 2 deleted before.
IF OBJECT_ID(N'dbo.CMPP2_PurgeSlice', N'U') IS NULL
CREATE TABLE dbo.CMPP2_PurgeSlice (
    InstanceID          nvarchar(64) NOT NULL DEFAULT N'',
    TableName           nvarchar(64) NOT NULL,
    KeyID               bigint NOT NULL,
    Done                int NOT NULL DEFAULT 0,
    PRIMARY KEY (InstanceID, TableName, KeyID)
);
GO

-- Where each table's picks stand in the current purge run, per instance:
-- the next pick starts after LastKey (NULL: from the first row); Done 1: the
-- table has nothing more to give in this run. Forgotten when a run ends.
IF OBJECT_ID(N'dbo.CMPP2_PurgeMark', N'U') IS NULL
CREATE TABLE dbo.CMPP2_PurgeMark (
    InstanceID          nvarchar(64) NOT NULL DEFAULT N'',
    TableName           nvarchar(64) NOT NULL,
    LastKey             bigint NULL,
    Done                int NOT NULL DEFAULT 0,
    PRIMARY KEY (InstanceID, TableName)
);
GO

-- @Before: finished rows older than this many days (by CMPP2_Now) leave the
-- store, at most @Limit a call; 0 or less keeps everything. Finished rows,
-- picked in this order (the same rules as the SQLite and PostgreSQL scripts,
-- see sql/README.md): reports received before the cut and matched to their
-- submission (one never matched is kept); inbound messages received before
-- the cut; error copies of a send made before the cut whose queue row is
-- not queued or sent; submissions whose queue row is finished or gone, last
-- sent and reported on before the cut, with none of their reports left; finished queue
-- rows (MT_Status 2) before the cut whose submission is gone or leaves with
-- them. Queued and sent rows are never touched.
-- Then webhook events accepted by the receiver (State 1) made before the cut
-- (Created, ms since the epoch); pending and given-up events stay.
-- @Archive: 0 pick a slice and delete it; 1 pick a slice and keep it (the
-- program reads and archives it); 2 delete the slice picked by the last call
-- with 1; 3 start a run (forget where the last one stopped). A run is the
-- calls until one picks fewer than @Limit: within it each table's picks go on
-- after the last key picked (CMPP2_PurgeMark), and a table that gave fewer
-- rows than it had room for is not read again, so that a slice never walks
-- again over the rows kept before it. The call that ends a run forgets the
-- marks. One row per table: TableName, Purged, Selected, OldestSeconds (NULL
-- on every call but the one that ends a run: that deletes its last slice, or
-- picks nothing).
CREATE OR ALTER PROCEDURE dbo.CMPP2_PURGE
    @Before int,
    @Limit int,
    @Archive int = 0,
    @InstanceID nvarchar(64) = NULL
AS
BEGIN
    SET NOCOUNT ON;
    SET XACT_ABORT ON;
    DECLARE @Mode int = ISNULL(@Archive, 0);
    DECLARE @Inst nvarchar(64) = ISNULL(@InstanceID, N'');
    DECLARE @Now datetime = dbo.CMPP2_Now();
    DECLARE @Cut datetime = DATEADD(day, -(CASE WHEN ISNULL(@Before, 0) > 0 THEN @Before ELSE 0 END), @Now);
    DECLARE @Room int = CASE WHEN ISNULL(@Limit, 0) > 0 THEN @Limit ELSE 0 END;
    -- The cut as the events' Created: ms since the epoch, UTC (to the minute).
    DECLARE @CutMs bigint = CAST(DATEDIFF(minute, '19700101',
                                          DATEADD(minute, DATEDIFF(minute, GETDATE(), GETUTCDATE()), @Cut))
                                 AS bigint) * 60000;
    -- A table's mark while its pick is made: after this key; 1 when it has
    -- nothing more in this run (its pick then takes no rows).
    DECLARE @After bigint, @Skip int;
    DECLARE @LastSlice bit = 0; -- this call ends the run
    BEGIN TRANSACTION;
    IF @Mode IN (0, 1, 3)
        DELETE FROM dbo.CMPP2_PurgeSlice WHERE InstanceID = @Inst;
    ELSE
        UPDATE dbo.CMPP2_PurgeSlice SET Done = 2 WHERE InstanceID = @Inst AND Done = 1;
    IF @Mode = 3
        DELETE FROM dbo.CMPP2_PurgeMark WHERE InstanceID = @Inst;
    IF @Mode = 2 AND (SELECT COUNT(*) FROM dbo.CMPP2_PurgeSlice WHERE InstanceID = @Inst AND Done = 0) < @Limit
        SET @LastSlice = 1;
    IF @Mode IN (0, 1) AND ISNULL(@Before, 0) > 0
    BEGIN
        SELECT @After = -9223372036854775808, @Skip = 0;
        SELECT @After = ISNULL(LastKey, @After), @Skip = Done FROM dbo.CMPP2_PurgeMark
         WHERE InstanceID = @Inst AND TableName = N'CMPP2_Report';
        INSERT INTO dbo.CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
        SELECT TOP (CASE WHEN @Skip = 1 THEN 0 ELSE @Room END) @Inst, N'CMPP2_Report', r.ID
          FROM dbo.CMPP2_Report r
         WHERE r.ID > @After AND r.Recv_Date < @Cut
           AND EXISTS (SELECT 1 FROM dbo.CMPP2_Submit s WHERE s.Msg_Id = r.MT_Msg_Id)
         ORDER BY r.ID;
        SET @Room = @Room - @@ROWCOUNT;
        SELECT @After = -9223372036854775808, @Skip = 0;
        SELECT @After = ISNULL(LastKey, @After), @Skip = Done FROM dbo.CMPP2_PurgeMark
         WHERE InstanceID = @Inst AND TableName = N'CMPP2_Deliver';
        INSERT INTO dbo.CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
        SELECT TOP (CASE WHEN @Skip = 1 THEN 0 ELSE @Room END) @Inst, N'CMPP2_Deliver', d.ID
          FROM dbo.CMPP2_Deliver d
         WHERE d.ID > @After AND d.Recv_Date < @Cut
         ORDER BY d.ID;
        SET @Room = @Room - @@ROWCOUNT;
        SELECT @After = -9223372036854775808, @Skip = 0;
        SELECT @After = ISNULL(LastKey, @After), @Skip = Done FROM dbo.CMPP2_PurgeMark
         WHERE InstanceID = @Inst AND TableName = N'CMPP2_Submit_Error';
        INSERT INTO dbo.CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
        SELECT TOP (CASE WHEN @Skip = 1 THEN 0 ELSE @Room END) @Inst, N'CMPP2_Submit_Error', e.ErrorID
          FROM dbo.CMPP2_Submit_Error e
         WHERE e.ErrorID > @After AND ISNULL(e.MT_Date, e.Error_Date) < @Cut
           AND NOT EXISTS (SELECT 1 FROM dbo.CMPP2_Submit s JOIN dbo.CMPP2_SendQueue q ON q.ID = s.ID
                            WHERE s.MT_SequenceID = e.MT_SequenceID AND s.MT_Date = e.MT_Date
                              AND q.MT_Status IN (0, 1))
         ORDER BY e.ErrorID;
        SET @Room = @Room - @@ROWCOUNT;
        SELECT @After = -9223372036854775808, @Skip = 0;
        SELECT @After = ISNULL(LastKey, @After), @Skip = Done FROM dbo.CMPP2_PurgeMark
         WHERE InstanceID = @Inst AND TableName = N'CMPP2_Submit';
        INSERT INTO dbo.CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
        SELECT TOP (CASE WHEN @Skip = 1 THEN 0 ELSE @Room END) @Inst, N'CMPP2_Submit', s.ID
          FROM dbo.CMPP2_Submit s
         WHERE s.ID > @After AND s.MT_Date < @Cut AND ISNULL(s.Stat_Date, s.MT_Date) < @Cut
           AND NOT EXISTS (SELECT 1 FROM dbo.CMPP2_SendQueue q WHERE q.ID = s.ID AND q.MT_Status IN (0, 1))
           AND NOT EXISTS (SELECT 1 FROM dbo.CMPP2_Report r
                            WHERE s.Msg_Id IS NOT NULL AND r.MT_Msg_Id = s.Msg_Id
                              AND NOT EXISTS (SELECT 1 FROM dbo.CMPP2_PurgeSlice p
                                               WHERE p.InstanceID = @Inst AND p.TableName = N'CMPP2_Report'
                                                 AND p.Done = 0 AND p.KeyID = r.ID))
         ORDER BY s.ID;
        SET @Room = @Room - @@ROWCOUNT;
        SELECT @After = -9223372036854775808, @Skip = 0;
        SELECT @After = ISNULL(LastKey, @After), @Skip = Done FROM dbo.CMPP2_PurgeMark
         WHERE InstanceID = @Inst AND TableName = N'CMPP2_SendQueue';
        INSERT INTO dbo.CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
        SELECT TOP (CASE WHEN @Skip = 1 THEN 0 ELSE @Room END) @Inst, N'CMPP2_SendQueue', q.ID
          FROM dbo.CMPP2_SendQueue q
         WHERE q.ID > @After AND q.MT_Status = 2 AND ISNULL(q.MT_Date, q.MT_QueueDate) < @Cut
           AND (NOT EXISTS (SELECT 1 FROM dbo.CMPP2_Submit s WHERE s.ID = q.ID)
                OR EXISTS (SELECT 1 FROM dbo.CMPP2_PurgeSlice p
                            WHERE p.InstanceID = @Inst AND p.TableName = N'CMPP2_Submit' AND p.KeyID = q.ID))
         ORDER BY q.ID;
        SET @Room = @Room - @@ROWCOUNT;
        SELECT @After = -9223372036854775808, @Skip = 0;
        SELECT @After = ISNULL(LastKey, @After), @Skip = Done FROM dbo.CMPP2_PurgeMark
         WHERE InstanceID = @Inst AND TableName = N'CMPP2_Webhook_Event';
        INSERT INTO dbo.CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
        SELECT TOP (CASE WHEN @Skip = 1 THEN 0 ELSE @Room END) @Inst, N'CMPP2_Webhook_Event', w.Event_Id
          FROM dbo.CMPP2_Webhook_Event w
         WHERE w.Event_Id > @After AND w.State = 1 AND w.Created < @CutMs
         ORDER BY w.Event_Id;
        SET @Room = @Room - @@ROWCOUNT;
        IF @Room > 0
        BEGIN
            -- A slice that is not full ends the run: the next one starts from the first rows.
            DELETE FROM dbo.CMPP2_PurgeMark WHERE InstanceID = @Inst;
            -- A pick (1) that found nothing has nothing to delete after it.
            IF @Mode = 0 OR @Room = @Limit
                SET @LastSlice = 1;
        END
        ELSE
        BEGIN
            -- Where the next slice starts: after the last key picked of each
            -- table. In a full slice, the tables before the last one with rows
            -- in it gave fewer rows than they had room for.
            DECLARE @LastPos int = (SELECT ISNULL(MAX(t.Pos), 0)
                                      FROM (VALUES (N'CMPP2_Report', 1), (N'CMPP2_Deliver', 2), (N'CMPP2_Submit_Error', 3),
                          (N'CMPP2_Submit', 4), (N'CMPP2_SendQueue', 5), (N'CMPP2_Webhook_Event', 6)) t(Name, Pos)
                                     WHERE EXISTS (SELECT 1 FROM dbo.CMPP2_PurgeSlice p
                                                    WHERE p.InstanceID = @Inst AND p.TableName = t.Name
                                                      AND p.Done = 0));
            MERGE dbo.CMPP2_PurgeMark AS m
            USING (SELECT t.Name,
                          (SELECT MAX(p.KeyID) FROM dbo.CMPP2_PurgeSlice p
                            WHERE p.InstanceID = @Inst AND p.TableName = t.Name AND p.Done = 0) AS LastKey,
                          CASE WHEN t.Pos < @LastPos THEN 1 ELSE 0 END AS Done
                     FROM (VALUES (N'CMPP2_Report', 1), (N'CMPP2_Deliver', 2), (N'CMPP2_Submit_Error', 3),
                          (N'CMPP2_Submit', 4), (N'CMPP2_SendQueue', 5), (N'CMPP2_Webhook_Event', 6)) t(Name, Pos)) AS x
               ON m.InstanceID = @Inst AND m.TableName = x.Name
            WHEN MATCHED THEN
                UPDATE SET LastKey = ISNULL(x.LastKey, m.LastKey),
                           Done = CASE WHEN m.Done > x.Done THEN m.Done ELSE x.Done END
            WHEN NOT MATCHED THEN
                INSERT (InstanceID, TableName, LastKey, Done) VALUES (@Inst, x.Name, x.LastKey, x.Done);
        END
    END
    IF @Mode IN (0, 2)
    BEGIN
        DELETE t FROM dbo.CMPP2_Report t JOIN dbo.CMPP2_PurgeSlice p
            ON p.InstanceID = @Inst AND p.TableName = N'CMPP2_Report' AND p.Done = 0 AND t.ID = p.KeyID;
        DELETE t FROM dbo.CMPP2_Deliver t JOIN dbo.CMPP2_PurgeSlice p
            ON p.InstanceID = @Inst AND p.TableName = N'CMPP2_Deliver' AND p.Done = 0 AND t.ID = p.KeyID;
        DELETE t FROM dbo.CMPP2_Submit_Error t JOIN dbo.CMPP2_PurgeSlice p
            ON p.InstanceID = @Inst AND p.TableName = N'CMPP2_Submit_Error' AND p.Done = 0 AND t.ErrorID = p.KeyID;
        DELETE t FROM dbo.CMPP2_Submit t JOIN dbo.CMPP2_PurgeSlice p
            ON p.InstanceID = @Inst AND p.TableName = N'CMPP2_Submit' AND p.Done = 0 AND t.ID = p.KeyID;
        DELETE t FROM dbo.CMPP2_SendQueue t JOIN dbo.CMPP2_PurgeSlice p
            ON p.InstanceID = @Inst AND p.TableName = N'CMPP2_SendQueue' AND p.Done = 0 AND t.ID = p.KeyID;
        DELETE t FROM dbo.CMPP2_Webhook_Event t JOIN dbo.CMPP2_PurgeSlice p
            ON p.InstanceID = @Inst AND p.TableName = N'CMPP2_Webhook_Event' AND p.Done = 0 AND t.Event_Id = p.KeyID;
        UPDATE dbo.CMPP2_PurgeSlice SET Done = 1 WHERE InstanceID = @Inst AND Done = 0;
    END
    COMMIT;
    SELECT t.Name AS TableName,
           (SELECT COUNT_BIG(*) FROM dbo.CMPP2_PurgeSlice p
             WHERE p.InstanceID = @Inst AND p.TableName = t.Name AND p.Done = 1) AS Purged,
           (SELECT COUNT_BIG(*) FROM dbo.CMPP2_PurgeSlice p
             WHERE p.InstanceID = @Inst AND p.TableName = t.Name AND p.Done = 0) AS Selected,
           CAST(DATEDIFF(second, t.Oldest, @Now) AS bigint) AS OldestSeconds
      FROM (SELECT N'CMPP2_Report' AS Name,
                   (SELECT TOP 1 r.Recv_Date FROM dbo.CMPP2_Report r
                     WHERE @LastSlice = 1 AND EXISTS (SELECT 1 FROM dbo.CMPP2_Submit s WHERE s.Msg_Id = r.MT_Msg_Id)
                     ORDER BY r.ID) AS Oldest
            UNION ALL
            SELECT N'CMPP2_Deliver', (SELECT TOP 1 d.Recv_Date FROM dbo.CMPP2_Deliver d WHERE @LastSlice = 1 ORDER BY d.ID)
            UNION ALL
            SELECT N'CMPP2_Submit_Error',
                   (SELECT TOP 1 ISNULL(e.MT_Date, e.Error_Date) FROM dbo.CMPP2_Submit_Error e
                     WHERE @LastSlice = 1 ORDER BY e.ErrorID)
            UNION ALL
            SELECT N'CMPP2_Submit',
                   (SELECT TOP 1 s.MT_Date FROM dbo.CMPP2_Submit s
                     WHERE @LastSlice = 1 AND s.Msg_Id IS NOT NULL ORDER BY s.ID)
            UNION ALL
            SELECT N'CMPP2_SendQueue',
                   (SELECT TOP 1 ISNULL(q.MT_Date, q.MT_QueueDate) FROM dbo.CMPP2_SendQueue q
                     WHERE @LastSlice = 1 AND q.MT_Status = 2 ORDER BY q.ID)
            UNION ALL
            SELECT N'CMPP2_Webhook_Event',
                   (SELECT TOP 1 DATEADD(minute, DATEDIFF(minute, GETUTCDATE(), GETDATE()),
                                         DATEADD(minute, CAST(w.Created / 60000 AS int), CAST('19700101' AS datetime)))
                      FROM dbo.CMPP2_Webhook_Event w WHERE @LastSlice = 1 AND w.State = 1 ORDER BY w.Event_Id)) t;
END
GO

-- The HTTP API's tables, as in sql/postgresql/schema.sql: a request's
-- reference per token (a retry gets the ids of the first time, or a
-- conflict); the webhooks' cursor over CMPP2_Deliver ('mo') and CMPP2_Report
-- ('report') and the events to post (State 0 pending, 1 accepted by the
-- receiver, 2 given up; Next_Try and Created in ms since the epoch).
-- Instances sharing the database take turns on the cursor (UPDLOCK) and
-- claim events apart (READPAST). The program makes them when missing.
IF OBJECT_ID(N'dbo.CMPP2_Api_Request', N'U') IS NULL
CREATE TABLE dbo.CMPP2_Api_Request (
    Token_Name          nvarchar(200) NOT NULL,
    Reference           nvarchar(128) NOT NULL,
    Body_Hash           varchar(64)   NOT NULL,
    Ids                 nvarchar(max) NOT NULL,
    Created             bigint        NOT NULL,
    PRIMARY KEY (Token_Name, Reference)
);
IF OBJECT_ID(N'dbo.CMPP2_Webhook_Cursor', N'U') IS NULL
CREATE TABLE dbo.CMPP2_Webhook_Cursor (
    Name                varchar(20) PRIMARY KEY,
    Last_Id             bigint NOT NULL
);
IF OBJECT_ID(N'dbo.CMPP2_Webhook_Event', N'U') IS NULL
CREATE TABLE dbo.CMPP2_Webhook_Event (
    Event_Id            bigint IDENTITY(1,1) PRIMARY KEY,
    Type                varchar(10)   NOT NULL,
    Source_Id           bigint        NOT NULL,
    Payload             nvarchar(max) NOT NULL,
    State               int           NOT NULL DEFAULT 0,
    Tries               int           NOT NULL DEFAULT 0,
    Next_Try            bigint        NOT NULL,
    Created             bigint        NOT NULL,
    Last_Error          nvarchar(500),
    CONSTRAINT CMPP2_Webhook_Event_Source UNIQUE (Type, Source_Id)
);
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'CMPP2_Webhook_Event_Due'
                AND object_id = OBJECT_ID(N'dbo.CMPP2_Webhook_Event'))
CREATE INDEX CMPP2_Webhook_Event_Due ON dbo.CMPP2_Webhook_Event (State, Type, Next_Try);
