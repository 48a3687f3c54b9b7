-- Batch forms of the recording procedures for PostgreSQL: run after
-- schema.sql (psql -f batch.sql; again to upgrade). With these the program
-- records a batch of marks, answers, refusals, error copies, status reports
-- or inbound messages with one call per kind instead of one per record; a
-- database without them is served by the per-row procedures as before.
-- Each takes Rows, a JSON array of objects (text, so that every driver can
-- pass it), with "pos", the caller's position of the record, and the values
-- the per-row procedure takes; each keeps that procedure's effect record by
-- record. The caller never puts two records in one call that the per-row
-- procedure would see in turn (the same Sequence_Id, queue row, MT_Msg_Id or
-- inbound message): those go in the next call.

-- Marks: {"pos", "id", "seq"}; one row per mark: Pos, Ignored (see
-- CMPP2_UPDATESUBMIT).
DROP FUNCTION IF EXISTS CMPP2_UPDATESUBMIT_BATCH(text, text);
CREATE FUNCTION CMPP2_UPDATESUBMIT_BATCH(Rows text, InstanceID text DEFAULT NULL)
RETURNS TABLE (Pos bigint, Ignored bigint) LANGUAGE plpgsql AS $$
#variable_conflict use_column
DECLARE
    taken bigint[];
    counted bigint[];
BEGIN
    WITH b AS (SELECT r.id, r.seq FROM json_to_recordset($1::json) AS r(id bigint, seq bigint)),
    u AS (UPDATE CMPP2_SendQueue q
             SET MT_Status = 1, MT_SequenceID = b.seq, MT_SendCount = q.MT_SendCount + 1,
                 MT_Date = (SELECT CMPP2_Now()), MT_InstanceID = COALESCE($2, q.MT_InstanceID)
            FROM b
           WHERE q.ID = b.id
             AND ($2 IS NULL OR q.MT_InstanceID IS NULL OR q.MT_InstanceID = $2
                  OR (q.MT_Status = 0 AND (q.MT_LeaseUntil IS NULL OR q.MT_LeaseUntil <= (SELECT CMPP2_Now()))))
          RETURNING q.ID)
    SELECT COALESCE(array_agg(u.ID), '{}') INTO taken FROM u;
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
     WHERE q.ID = ANY (taken)
    ON CONFLICT (ID) DO UPDATE SET
           MT_SequenceID = EXCLUDED.MT_SequenceID,
           MT_SendCount = EXCLUDED.MT_SendCount,
           MT_BaseFetchFlag = EXCLUDED.MT_BaseFetchFlag,
           MT_Date = EXCLUDED.MT_Date,
           MT_InstanceID = EXCLUDED.MT_InstanceID;
    -- Rows another instance holds: only the send is counted.
    WITH b AS (SELECT r.id FROM json_to_recordset($1::json) AS r(id bigint)),
    o AS (UPDATE CMPP2_SendQueue q SET MT_SendCount = q.MT_SendCount + 1
            FROM b
           WHERE q.ID = b.id AND q.ID <> ALL (taken)
          RETURNING q.ID)
    SELECT COALESCE(array_agg(o.ID), '{}') INTO counted FROM o;
    UPDATE CMPP2_Submit s SET MT_SendCount = s.MT_SendCount + 1 WHERE s.ID = ANY (counted);
    RETURN QUERY
    SELECT r.pos, CASE WHEN r.id = ANY (counted) THEN 1::bigint ELSE 0::bigint END
      FROM json_to_recordset($1::json) AS r(pos bigint, id bigint)
     ORDER BY r.pos;
END
$$;

-- Answers: {"pos", "seq", "msg_id"} (see CMPP2_SUBMITHISTORY). Then every
-- submission that got its Msg_Id takes the state of the latest report stored
-- on it before its answer, in one join.
DROP FUNCTION IF EXISTS CMPP2_SUBMITHISTORY_BATCH(text, text);
CREATE FUNCTION CMPP2_SUBMITHISTORY_BATCH(Rows text, InstanceID text DEFAULT NULL)
RETURNS void LANGUAGE sql AS $$
    SELECT pg_advisory_xact_lock(1129140304, l.h)
      FROM (SELECT DISTINCT hashint8(r.msg_id) AS h
              FROM json_to_recordset($1::json) AS r(msg_id bigint)
             ORDER BY 1) l;
    UPDATE CMPP2_Submit u
       SET Msg_Id = b.msg_id
      FROM json_to_recordset($1::json) AS b(seq bigint, msg_id bigint)
     WHERE u.ID = (SELECT s.ID FROM CMPP2_Submit s
                    WHERE s.MT_SequenceID = b.seq AND s.Msg_Id IS NULL
                      AND ($2 IS NULL OR s.MT_InstanceID IS NULL OR s.MT_InstanceID = $2)
                    ORDER BY s.MT_Date DESC, s.ID DESC
                    LIMIT 1)
       AND NOT EXISTS (SELECT 1 FROM CMPP2_Submit d
                        WHERE d.MT_SequenceID = b.seq AND d.Msg_Id = b.msg_id
                          AND ($2 IS NULL OR d.MT_InstanceID IS NULL OR d.MT_InstanceID = $2));
    UPDATE CMPP2_Submit u
       SET Stat = r.Stat, Stat_Date = r.Recv_Date
      FROM (SELECT DISTINCT ON (rr.MT_Msg_Id) rr.MT_Msg_Id, rr.Stat, rr.Recv_Date
              FROM CMPP2_Report rr
             WHERE rr.MT_Msg_Id IN (SELECT b.msg_id FROM json_to_recordset($1::json) AS b(msg_id bigint))
             ORDER BY rr.MT_Msg_Id, rr.ID DESC) r
     WHERE u.Msg_Id = r.MT_Msg_Id;
$$;

-- Refusals for flow control: {"pos", "seq"}; one row per refusal: Pos,
-- Requeued, Refusals (see CMPP2_SUBMITRETRY).
DROP FUNCTION IF EXISTS CMPP2_SUBMITRETRY_BATCH(text, text);
CREATE FUNCTION CMPP2_SUBMITRETRY_BATCH(Rows text, InstanceID text DEFAULT NULL)
RETURNS TABLE (Pos bigint, Requeued bigint, Refusals bigint) LANGUAGE plpgsql AS $$
#variable_conflict use_column
DECLARE
    positions bigint[];
    targets bigint[];
BEGIN
    SELECT COALESCE(array_agg(b.pos ORDER BY b.pos), '{}'),
           COALESCE(array_agg((SELECT s.ID FROM CMPP2_Submit s
                                WHERE s.MT_SequenceID = b.seq AND s.Msg_Id IS NULL
                                  AND ($2 IS NULL OR s.MT_InstanceID IS NULL OR s.MT_InstanceID = $2)
                                ORDER BY s.MT_Date DESC, s.ID DESC
                                LIMIT 1) ORDER BY b.pos), '{}')
      INTO positions, targets
      FROM json_to_recordset($1::json) AS b(pos bigint, seq bigint);
    PERFORM 1 FROM CMPP2_SendQueue q WHERE q.ID = ANY (targets) ORDER BY q.ID FOR UPDATE;
    UPDATE CMPP2_Submit s SET MT_FlowRefusals = s.MT_FlowRefusals + 1
     WHERE s.ID = ANY (targets)
       AND EXISTS (SELECT 1 FROM CMPP2_SendQueue q WHERE q.ID = s.ID AND q.MT_Status = 1);
    UPDATE CMPP2_SendQueue q SET MT_Status = 0, MT_LeaseUntil = (SELECT CMPP2_LeaseEnd())
      FROM CMPP2_Submit s
     WHERE q.ID = ANY (targets) AND s.ID = q.ID AND q.MT_Status = 1 AND s.MT_FlowRefusals < 10;
    RETURN QUERY
    SELECT t.pos,
           CASE WHEN q.MT_Status = 0 THEN 1::bigint ELSE 0::bigint END,
           COALESCE(s.MT_FlowRefusals, 0)::bigint
      FROM unnest(positions, targets) AS t(pos, target)
      LEFT JOIN CMPP2_SendQueue q ON q.ID = t.target
      LEFT JOIN CMPP2_Submit s ON s.ID = t.target
     ORDER BY t.pos;
END
$$;

-- Error copies: {"pos", "seq", "code", "info"}. The most recent CMPP2_Submit
-- row with the Sequence_Id (of this instance, or of none) is copied into
-- CMPP2_Submit_Error with the code and text, once per send and code.
DROP FUNCTION IF EXISTS CMPP2_SUBMITERROR_BATCH(text, text);
CREATE FUNCTION CMPP2_SUBMITERROR_BATCH(Rows text, InstanceID text DEFAULT NULL)
RETURNS void LANGUAGE sql AS $$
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
           s.Msg_Content, b.code, b.info, $2,
           s.Fee_terminal_type, s.Dest_terminal_type, s.LinkID
      FROM json_to_recordset($1::json) AS b(pos bigint, seq bigint, code bigint, info text)
      JOIN CMPP2_Submit s
        ON s.ID = (SELECT x.ID FROM CMPP2_Submit x
                    WHERE x.MT_SequenceID = b.seq
                      AND ($2 IS NULL OR x.MT_InstanceID = $2 OR x.MT_InstanceID IS NULL)
                    ORDER BY x.MT_Date DESC
                    LIMIT 1)
     WHERE NOT EXISTS (SELECT 1 FROM CMPP2_Submit_Error e
                        WHERE e.MT_SequenceID = s.MT_SequenceID AND e.MT_Date = s.MT_Date
                          AND e.ErrorCode = b.code
                          AND ($2 IS NULL OR e.MT_InstanceID = $2 OR e.MT_InstanceID IS NULL))
     ORDER BY b.pos;
$$;

-- Status reports: {"pos", "msg_id", "dest_id", "service_id", "tp_pid",
-- "tp_udhi", "msg_fmt", "src_terminal_id", "registered_delivery",
-- "msg_length", "mt_msg_id", "stat", "submit_time", "done_time",
-- "dest_terminal_id", "smsc_sequence", "src_terminal_type", "linkid"} (see
-- CMPP2_RECEIVEREPORT).
DROP FUNCTION IF EXISTS CMPP2_RECEIVEREPORT_BATCH(text);
CREATE FUNCTION CMPP2_RECEIVEREPORT_BATCH(Rows text)
RETURNS void LANGUAGE sql AS $$
    SELECT pg_advisory_xact_lock(1129140304, l.h)
      FROM (SELECT DISTINCT hashint8(r.mt_msg_id) AS h
              FROM json_to_recordset($1::json) AS r(mt_msg_id bigint)
             ORDER BY 1) l;
    INSERT INTO CMPP2_Report (Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt,
                              Src_terminal_Id, Registered_Delivery, Msg_Length, MT_Msg_Id, Stat,
                              Submit_time, Done_time, Dest_terminal_Id, SMSC_sequence, Recv_Date,
                              Src_terminal_type, LinkID)
    SELECT b.msg_id, b.dest_id, b.service_id, b.tp_pid, b.tp_udhi, b.msg_fmt,
           b.src_terminal_id, b.registered_delivery, b.msg_length, b.mt_msg_id, b.stat,
           b.submit_time, b.done_time, b.dest_terminal_id, b.smsc_sequence, (SELECT CMPP2_Now()),
           b.src_terminal_type, b.linkid
      FROM json_to_recordset($1::json)
           AS b(pos bigint, msg_id bigint, dest_id text, service_id text, tp_pid bigint,
                tp_udhi bigint, msg_fmt bigint, src_terminal_id text, registered_delivery bigint,
                msg_length bigint, mt_msg_id bigint, stat text, submit_time text, done_time text,
                dest_terminal_id text, smsc_sequence bigint, src_terminal_type bigint, linkid text)
     WHERE NOT EXISTS (SELECT 1 FROM CMPP2_Report r
                        WHERE r.Msg_Id = b.msg_id AND r.MT_Msg_Id IS NOT DISTINCT FROM b.mt_msg_id
                          AND r.Stat IS NOT DISTINCT FROM b.stat
                          AND r.Done_time IS NOT DISTINCT FROM b.done_time)
     ORDER BY b.pos;
    UPDATE CMPP2_Submit s
       SET Stat = b.stat, Stat_Date = (SELECT CMPP2_Now())
      FROM json_to_recordset($1::json) AS b(mt_msg_id bigint, stat text)
     WHERE s.Msg_Id = b.mt_msg_id;
$$;

-- Inbound messages: {"pos", "msg_id", "dest_id", "service_id", "tp_pid",
-- "tp_udhi", "msg_fmt", "src_terminal_id", "registered_delivery",
-- "msg_length", "msg_content", "src_terminal_type", "linkid"} (see
-- CMPP2_RECEIVEMESSAGE).
DROP FUNCTION IF EXISTS CMPP2_RECEIVEMESSAGE_BATCH(text);
CREATE FUNCTION CMPP2_RECEIVEMESSAGE_BATCH(Rows text)
RETURNS void LANGUAGE sql AS $$
    INSERT INTO CMPP2_Deliver (Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt,
                               Src_terminal_Id, Registered_Delivery, Msg_Length, Msg_Content,
                               Recv_Date, Src_terminal_type, LinkID)
    SELECT b.msg_id, b.dest_id, b.service_id, b.tp_pid, b.tp_udhi, b.msg_fmt,
           b.src_terminal_id, b.registered_delivery, b.msg_length, b.msg_content, (SELECT CMPP2_Now()),
           b.src_terminal_type, b.linkid
      FROM json_to_recordset($1::json)
           AS b(pos bigint, msg_id bigint, dest_id text, service_id text, tp_pid bigint,
                tp_udhi bigint, msg_fmt bigint, src_terminal_id text, registered_delivery bigint,
                msg_length bigint, msg_content text, src_terminal_type bigint, linkid text)
     WHERE b.msg_id = 0
        OR NOT EXISTS (SELECT 1 FROM CMPP2_Deliver d
                        WHERE d.Msg_Id = b.msg_id AND d.Src_terminal_Id IS NOT DISTINCT FROM b.src_terminal_id
                          AND d.Dest_Id IS NOT DISTINCT FROM b.dest_id
                          AND d.Msg_Content IS NOT DISTINCT FROM b.msg_content)
     ORDER BY b.pos;
$$;
