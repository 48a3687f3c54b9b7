-- Batch forms of the recording procedures for SQL Server 2016 SP1 or later
-- (OPENJSON: database compatibility level 130 or above). Run after
-- schema.sql (sqlcmd -i batch.sql; again to upgrade). With these the program
-- records a batch of marks, answers, refusals, error copies, status reports
-- or inbound messages with one call per kind instead of one per record; a
-- database without them is served by the per-row procedures as before.
-- Each takes @Rows, a JSON array of objects with "pos", the caller's
-- position of the record, and the values the per-row procedure takes; each
-- keeps that procedure's effect record by record. The caller never puts two
-- records in one call that the per-row procedure would see in turn (the same
-- Sequence_Id, queue row, MT_Msg_Id or inbound message). Kept in step by
-- hand with sql/postgresql/batch.sql; not exercised by the project's tests.

-- Marks: {"pos", "id", "seq"}; one row per mark: Pos, Ignored (see
-- CMPP2_UPDATESUBMIT).
CREATE OR ALTER PROCEDURE dbo.CMPP2_UPDATESUBMIT_BATCH
    @Rows nvarchar(max),
    @InstanceID nvarchar(64) = NULL
AS
BEGIN
    SET NOCOUNT ON;
    SET XACT_ABORT ON;
    DECLARE @Now datetime = dbo.CMPP2_Now();
    DECLARE @b TABLE (Pos bigint NOT NULL, ID int NOT NULL PRIMARY KEY, Seq bigint NOT NULL);
    DECLARE @taken TABLE (ID int PRIMARY KEY);
    DECLARE @counted TABLE (ID int PRIMARY KEY);
    INSERT INTO @b (Pos, ID, Seq)
    SELECT pos, id, seq FROM OPENJSON(@Rows) WITH (pos bigint '$.pos', id int '$.id', seq bigint '$.seq');
    BEGIN TRANSACTION;
    UPDATE q
       SET MT_Status = 1, MT_SequenceID = b.Seq, MT_SendCount = q.MT_SendCount + 1,
           MT_Date = @Now, MT_InstanceID = ISNULL(@InstanceID, q.MT_InstanceID)
    OUTPUT inserted.ID INTO @taken
      FROM dbo.CMPP2_SendQueue q
      JOIN @b b ON b.ID = q.ID
     WHERE @InstanceID IS NULL OR q.MT_InstanceID IS NULL OR q.MT_InstanceID = @InstanceID
        OR (q.MT_Status = 0 AND (q.MT_LeaseUntil IS NULL OR q.MT_LeaseUntil <= @Now));
    UPDATE s
       SET MT_SequenceID = q.MT_SequenceID, MT_SendCount = q.MT_SendCount,
           MT_BaseFetchFlag = q.MT_BaseFetchFlag, MT_Date = q.MT_Date, MT_InstanceID = q.MT_InstanceID,
           Fee_terminal_type = q.Fee_terminal_type, Dest_terminal_type = q.Dest_terminal_type, LinkID = q.LinkID
      FROM dbo.CMPP2_Submit s
      JOIN dbo.CMPP2_SendQueue q ON q.ID = s.ID
      JOIN @taken t ON t.ID = s.ID;
    INSERT INTO dbo.CMPP2_Submit (ID, LID, MT_SequenceID, MT_SendCount, MT_BaseFetchFlag,
                                  MT_Date, Msg_Id, Pk_total, Pk_number, Registered_Delivery,
                                  Msg_level, Service_Id, Fee_UserType, Fee_terminal_Id,
                                  TP_pId, TP_udhi, Msg_Fmt, Msg_src, FeeType, FeeCode,
                                  ValId_Time, At_Time, Src_Id, Dest_terminal_Id, Msg_Content,
                                  MT_InstanceID, Fee_terminal_type, Dest_terminal_type, LinkID)
    SELECT q.ID, q.LID, q.MT_SequenceID, q.MT_SendCount, q.MT_BaseFetchFlag,
           q.MT_Date, NULL, q.Pk_total, q.Pk_number, q.Registered_Delivery,
           q.Msg_level, q.Service_Id, q.Fee_UserType, q.Fee_terminal_Id,
           q.TP_pId, q.TP_udhi, q.Msg_Fmt, NULL, q.FeeType, q.FeeCode,
           q.ValId_Time, q.At_Time, q.Src_Id, q.Dest_terminal_Id, q.Msg_Content,
           q.MT_InstanceID, q.Fee_terminal_type, q.Dest_terminal_type, q.LinkID
      FROM dbo.CMPP2_SendQueue q
      JOIN @taken t ON t.ID = q.ID
     WHERE NOT EXISTS (SELECT 1 FROM dbo.CMPP2_Submit s WHERE s.ID = q.ID);
    -- Rows another instance holds: only the send is counted.
    UPDATE q SET MT_SendCount = q.MT_SendCount + 1
    OUTPUT inserted.ID INTO @counted
      FROM dbo.CMPP2_SendQueue q
      JOIN @b b ON b.ID = q.ID
     WHERE NOT EXISTS (SELECT 1 FROM @taken t WHERE t.ID = q.ID);
    UPDATE s SET MT_SendCount = s.MT_SendCount + 1
      FROM dbo.CMPP2_Submit s JOIN @counted c ON c.ID = s.ID;
    COMMIT;
    SELECT b.Pos AS Pos,
           CAST(CASE WHEN c.ID IS NULL THEN 0 ELSE 1 END AS bigint) AS Ignored
      FROM @b b LEFT JOIN @counted c ON c.ID = b.ID
     ORDER BY b.Pos;
END
GO

-- Answers: {"pos", "seq", "msg_id"} (see CMPP2_SUBMITHISTORY). Then every
-- submission that got its Msg_Id takes the state of the latest report stored
-- on it before its answer, in one join.
CREATE OR ALTER PROCEDURE dbo.CMPP2_SUBMITHISTORY_BATCH
    @Rows nvarchar(max),
    @InstanceID nvarchar(64) = NULL
AS
BEGIN
    SET NOCOUNT ON;
    SET XACT_ABORT ON;
    DECLARE @b TABLE (Seq bigint NOT NULL PRIMARY KEY, Msg_Id bigint NOT NULL);
    INSERT INTO @b (Seq, Msg_Id)
    SELECT seq, msg_id FROM OPENJSON(@Rows) WITH (seq bigint '$.seq', msg_id bigint '$.msg_id');
    DECLARE @Lock nvarchar(255);
    BEGIN TRANSACTION;
    -- The locks CMPP2_RECEIVEREPORT takes, in one order.
    DECLARE locks CURSOR LOCAL FAST_FORWARD FOR
        SELECT DISTINCT N'CMPP2_Stat_' + CONVERT(nvarchar(20), Msg_Id) FROM @b ORDER BY 1;
    OPEN locks;
    FETCH NEXT FROM locks INTO @Lock;
    WHILE @@FETCH_STATUS = 0
    BEGIN
        EXEC sp_getapplock @Resource = @Lock, @LockMode = 'Exclusive', @LockOwner = 'Transaction';
        FETCH NEXT FROM locks INTO @Lock;
    END
    CLOSE locks;
    DEALLOCATE locks;
    UPDATE u
       SET Msg_Id = b.Msg_Id
      FROM dbo.CMPP2_Submit u
      JOIN @b b
        ON u.ID = (SELECT TOP 1 s.ID FROM dbo.CMPP2_Submit s
                    WHERE s.MT_SequenceID = b.Seq AND s.Msg_Id IS NULL
                      AND (@InstanceID IS NULL OR s.MT_InstanceID IS NULL OR s.MT_InstanceID = @InstanceID)
                    ORDER BY s.MT_Date DESC, s.ID DESC)
     WHERE NOT EXISTS (SELECT 1 FROM dbo.CMPP2_Submit d
                        WHERE d.MT_SequenceID = b.Seq AND d.Msg_Id = b.Msg_Id
                          AND (@InstanceID IS NULL OR d.MT_InstanceID IS NULL OR d.MT_InstanceID = @InstanceID));
    UPDATE s
       SET Stat = r.Stat, Stat_Date = r.Recv_Date
      FROM dbo.CMPP2_Submit s
     CROSS APPLY (SELECT TOP 1 rr.Stat, rr.Recv_Date FROM dbo.CMPP2_Report rr
                   WHERE rr.MT_Msg_Id = s.Msg_Id ORDER BY rr.ID DESC) r
     WHERE s.Msg_Id IN (SELECT Msg_Id FROM @b);
    COMMIT;
END
GO

-- Refusals for flow control: {"pos", "seq"}; one row per refusal: Pos,
-- Requeued, Refusals (see CMPP2_SUBMITRETRY).
CREATE OR ALTER PROCEDURE dbo.CMPP2_SUBMITRETRY_BATCH
    @Rows nvarchar(max),
    @InstanceID nvarchar(64) = NULL
AS
BEGIN
    SET NOCOUNT ON;
    SET XACT_ABORT ON;
    DECLARE @t TABLE (Pos bigint NOT NULL PRIMARY KEY, Target int NULL);
    BEGIN TRANSACTION;
    INSERT INTO @t (Pos, Target)
    SELECT b.pos,
           (SELECT TOP 1 s.ID FROM dbo.CMPP2_Submit s WITH (UPDLOCK)
             WHERE s.MT_SequenceID = b.seq AND s.Msg_Id IS NULL
               AND (@InstanceID IS NULL OR s.MT_InstanceID IS NULL OR s.MT_InstanceID = @InstanceID)
             ORDER BY s.MT_Date DESC, s.ID DESC)
      FROM OPENJSON(@Rows) WITH (pos bigint '$.pos', seq bigint '$.seq') b;
    UPDATE s SET MT_FlowRefusals = s.MT_FlowRefusals + 1
      FROM dbo.CMPP2_Submit s
      JOIN @t t ON t.Target = s.ID
      JOIN dbo.CMPP2_SendQueue q WITH (UPDLOCK) ON q.ID = s.ID
     WHERE q.MT_Status = 1;
    UPDATE q SET MT_Status = 0, MT_LeaseUntil = dbo.CMPP2_LeaseEnd()
      FROM dbo.CMPP2_SendQueue q
      JOIN @t t ON t.Target = q.ID
      JOIN dbo.CMPP2_Submit s ON s.ID = q.ID
     WHERE q.MT_Status = 1 AND s.MT_FlowRefusals < 10;
    COMMIT;
    SELECT t.Pos AS Pos,
           CAST(CASE WHEN q.MT_Status = 0 THEN 1 ELSE 0 END AS bigint) AS Requeued,
           CAST(ISNULL(s.MT_FlowRefusals, 0) AS bigint) AS Refusals
      FROM @t t
      LEFT JOIN dbo.CMPP2_SendQueue q ON q.ID = t.Target
      LEFT JOIN dbo.CMPP2_Submit s ON s.ID = t.Target
     ORDER BY t.Pos;
END
GO

-- Error copies: {"pos", "seq", "code", "info"}. The most recent CMPP2_Submit
-- row with the Sequence_Id (of this instance, or of none) is copied into
-- CMPP2_Submit_Error with the code and text, once per send and code.
CREATE OR ALTER PROCEDURE dbo.CMPP2_SUBMITERROR_BATCH
    @Rows nvarchar(max),
    @InstanceID nvarchar(64) = NULL
AS
BEGIN
    SET NOCOUNT ON;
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
           s.Msg_Content, b.code, b.info, @InstanceID,
           s.Fee_terminal_type, s.Dest_terminal_type, s.LinkID
      FROM OPENJSON(@Rows) WITH (pos bigint '$.pos', seq bigint '$.seq', code int '$.code',
                                 info nvarchar(200) '$.info') b
      JOIN dbo.CMPP2_Submit s
        ON s.ID = (SELECT TOP 1 x.ID FROM dbo.CMPP2_Submit x
                    WHERE x.MT_SequenceID = b.seq
                      AND (@InstanceID IS NULL OR x.MT_InstanceID = @InstanceID OR x.MT_InstanceID IS NULL)
                    ORDER BY x.MT_Date DESC)
     WHERE NOT EXISTS (SELECT 1 FROM dbo.CMPP2_Submit_Error e
                        WHERE e.MT_SequenceID = s.MT_SequenceID AND e.MT_Date = s.MT_Date
                          AND e.ErrorCode = b.code
                          AND (@InstanceID IS NULL OR e.MT_InstanceID = @InstanceID OR e.MT_InstanceID IS NULL))
     ORDER BY b.pos;
END
GO

-- Status reports: {"pos", "msg_id", "dest_id", "service_id", "tp_pid",
-- "tp_udhi", "msg_fmt", "src_terminal_id", "registered_delivery",
-- "msg_length", "mt_msg_id", "stat", "submit_time", "done_time",
-- "dest_terminal_id", "smsc_sequence", "src_terminal_type", "linkid"} (see
-- CMPP2_RECEIVEREPORT).
CREATE OR ALTER PROCEDURE dbo.CMPP2_RECEIVEREPORT_BATCH
    @Rows nvarchar(max)
AS
BEGIN
    SET NOCOUNT ON;
    SET XACT_ABORT ON;
    DECLARE @Now datetime = dbo.CMPP2_Now();
    DECLARE @b TABLE (Pos bigint NOT NULL PRIMARY KEY, Msg_Id bigint, Dest_Id varchar(21), Service_Id varchar(10),
                      TP_pid tinyint, TP_udhi tinyint, Msg_Fmt tinyint, Src_terminal_Id varchar(32),
                      Registered_Delivery tinyint, Msg_Length tinyint, MT_Msg_Id bigint, Stat varchar(7),
                      Submit_time varchar(10), Done_time varchar(10), Dest_terminal_Id varchar(32),
                      SMSC_sequence bigint, Src_terminal_type tinyint, LinkID varchar(20));
    INSERT INTO @b
    SELECT * FROM OPENJSON(@Rows)
      WITH (pos bigint '$.pos', msg_id bigint '$.msg_id', dest_id varchar(21) '$.dest_id',
            service_id varchar(10) '$.service_id', tp_pid tinyint '$.tp_pid', tp_udhi tinyint '$.tp_udhi',
            msg_fmt tinyint '$.msg_fmt', src_terminal_id varchar(32) '$.src_terminal_id',
            registered_delivery tinyint '$.registered_delivery', msg_length tinyint '$.msg_length',
            mt_msg_id bigint '$.mt_msg_id', stat varchar(7) '$.stat', submit_time varchar(10) '$.submit_time',
            done_time varchar(10) '$.done_time', dest_terminal_id varchar(32) '$.dest_terminal_id',
            smsc_sequence bigint '$.smsc_sequence', src_terminal_type tinyint '$.src_terminal_type',
            linkid varchar(20) '$.linkid');
    DECLARE @Lock nvarchar(255);
    BEGIN TRANSACTION;
    DECLARE locks CURSOR LOCAL FAST_FORWARD FOR
        SELECT DISTINCT N'CMPP2_Stat_' + CONVERT(nvarchar(20), MT_Msg_Id) FROM @b
         WHERE MT_Msg_Id IS NOT NULL ORDER BY 1;
    OPEN locks;
    FETCH NEXT FROM locks INTO @Lock;
    WHILE @@FETCH_STATUS = 0
    BEGIN
        EXEC sp_getapplock @Resource = @Lock, @LockMode = 'Exclusive', @LockOwner = 'Transaction';
        FETCH NEXT FROM locks INTO @Lock;
    END
    CLOSE locks;
    DEALLOCATE locks;
    INSERT INTO dbo.CMPP2_Report (Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt,
                                  Src_terminal_Id, Registered_Delivery, Msg_Length, MT_Msg_Id,
                                  Stat, Submit_time, Done_time, Dest_terminal_Id,
                                  SMSC_sequence, Recv_Date, Src_terminal_type, LinkID)
    SELECT b.Msg_Id, b.Dest_Id, b.Service_Id, b.TP_pid, b.TP_udhi, b.Msg_Fmt,
           b.Src_terminal_Id, b.Registered_Delivery, b.Msg_Length, b.MT_Msg_Id,
           b.Stat, b.Submit_time, b.Done_time, b.Dest_terminal_Id, b.SMSC_sequence, @Now,
           b.Src_terminal_type, b.LinkID
      FROM @b b
     WHERE NOT EXISTS (SELECT 1 FROM dbo.CMPP2_Report r
                        WHERE r.Msg_Id = b.Msg_Id
                          AND (r.MT_Msg_Id = b.MT_Msg_Id OR (r.MT_Msg_Id IS NULL AND b.MT_Msg_Id IS NULL))
                          AND (r.Stat = b.Stat OR (r.Stat IS NULL AND b.Stat IS NULL))
                          AND (r.Done_time = b.Done_time OR (r.Done_time IS NULL AND b.Done_time IS NULL)))
     ORDER BY b.Pos;
    UPDATE s SET Stat = b.Stat, Stat_Date = @Now
      FROM dbo.CMPP2_Submit s JOIN @b b ON s.Msg_Id = b.MT_Msg_Id;
    COMMIT;
END
GO

-- Inbound messages: {"pos", "msg_id", "dest_id", "service_id", "tp_pid",
-- "tp_udhi", "msg_fmt", "src_terminal_id", "registered_delivery",
-- "msg_length", "msg_content", "src_terminal_type", "linkid"} (see
-- CMPP2_RECEIVEMESSAGE).
CREATE OR ALTER PROCEDURE dbo.CMPP2_RECEIVEMESSAGE_BATCH
    @Rows nvarchar(max)
AS
BEGIN
    SET NOCOUNT ON;
    DECLARE @Now datetime = dbo.CMPP2_Now();
    INSERT INTO dbo.CMPP2_Deliver (Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt,
                                   Src_terminal_Id, Registered_Delivery, Msg_Length, Msg_Content,
                                   Recv_Date, Src_terminal_type, LinkID)
    SELECT b.msg_id, b.dest_id, b.service_id, b.tp_pid, b.tp_udhi, b.msg_fmt,
           b.src_terminal_id, b.registered_delivery, b.msg_length, b.msg_content, @Now,
           b.src_terminal_type, b.linkid
      FROM OPENJSON(@Rows)
      WITH (pos bigint '$.pos', msg_id bigint '$.msg_id', dest_id varchar(21) '$.dest_id',
            service_id varchar(10) '$.service_id', tp_pid tinyint '$.tp_pid', tp_udhi tinyint '$.tp_udhi',
            msg_fmt tinyint '$.msg_fmt', src_terminal_id varchar(32) '$.src_terminal_id',
            registered_delivery tinyint '$.registered_delivery', msg_length tinyint '$.msg_length',
            msg_content nvarchar(1000) '$.msg_content', src_terminal_type tinyint '$.src_terminal_type',
            linkid varchar(20) '$.linkid') b
     WHERE b.msg_id = 0
        OR NOT EXISTS (SELECT 1 FROM dbo.CMPP2_Deliver d
                        WHERE d.Msg_Id = b.msg_id
                          AND (d.Src_terminal_Id = b.src_terminal_id
                               OR (d.Src_terminal_Id IS NULL AND b.src_terminal_id IS NULL))
                          AND (d.Dest_Id = b.dest_id OR (d.Dest_Id IS NULL AND b.dest_id IS NULL))
                          AND (d.Msg_Content = b.msg_content
                               OR (d.Msg_Content IS NULL AND b.msg_content IS NULL)))
     ORDER BY b.pos;
END
GO
