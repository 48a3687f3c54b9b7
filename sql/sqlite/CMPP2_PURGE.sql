-- Retention: finished rows older than :Before days (by the procedures' clock,
-- CMPP2_Now) leave the store, at most :Limit a call. :Before 0 or less keeps
-- everything. Finished rows, picked in this order:
--   CMPP2_Report       received before the cut and matched to its submission
--                      (a report whose submission was never found is kept
--                      for the operator to look at)
--   CMPP2_Deliver      received before the cut
--   CMPP2_Submit_Error for a send made before the cut (MT_Date, or Error_Date
--                      when it has none), unless its queue row is still
--                      queued or sent (the error copy is what stops a resend)
--   CMPP2_Submit       its queue row finished (MT_Status 2: fate known) or
--                      gone, last sent and last reported on before the cut,
--                      and no report on it received since the cut
--   CMPP2_SendQueue    finished (MT_Status 2) before the cut, its CMPP2_Submit
--                      row gone or leaving with it
--   CMPP2_Webhook_Event accepted by the receiver (State 1) and made before
--                      the cut (Created, ms since the epoch); pending and
--                      given-up events stay
-- Queued and sent rows (MT_Status 0 and 1) are never touched.
--
-- The rows of a call are its slice, kept in CMPP2_PurgeSlice per instance,
-- so that the program can archive exactly what is deleted. :Archive says
-- what the call does:
--   0 (or absent) pick a slice and delete it
--   1             pick a slice and keep it (the program reads and archives it)
--   2             delete the slice picked by the last call with 1
-- Returns one row per table: TableName, Purged (deleted by this call),
-- Selected (picked by this call and not deleted yet) and OldestSeconds, the
-- age of the oldest finished row the table keeps (NULL when none). A slice
-- leaves CMPP2_PurgeSlice with its rows (Done stays 0).
DELETE FROM CMPP2_PurgeSlice
 WHERE InstanceID = COALESCE(:InstanceID, '') AND COALESCE(:Archive, 0) IN (0, 1);
INSERT INTO CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
SELECT COALESCE(:InstanceID, ''), 'CMPP2_Report', r.ID
  FROM CMPP2_Report r
 WHERE COALESCE(:Archive, 0) IN (0, 1) AND :Before > 0
   AND r.Recv_Date < datetime((SELECT Now FROM CMPP2_Now), '-' || CAST(:Before AS INTEGER) || ' days')
   AND EXISTS (SELECT 1 FROM CMPP2_Submit s WHERE s.Msg_Id = r.MT_Msg_Id)
 ORDER BY r.ID
 LIMIT max(0, :Limit - (SELECT COUNT(*) FROM CMPP2_PurgeSlice
                         WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0));
INSERT INTO CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
SELECT COALESCE(:InstanceID, ''), 'CMPP2_Deliver', d.ID
  FROM CMPP2_Deliver d
 WHERE COALESCE(:Archive, 0) IN (0, 1) AND :Before > 0
   AND d.Recv_Date < datetime((SELECT Now FROM CMPP2_Now), '-' || CAST(:Before AS INTEGER) || ' days')
 ORDER BY d.ID
 LIMIT max(0, :Limit - (SELECT COUNT(*) FROM CMPP2_PurgeSlice
                         WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0));
INSERT INTO CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
SELECT COALESCE(:InstanceID, ''), 'CMPP2_Submit_Error', e.ErrorID
  FROM CMPP2_Submit_Error e
 WHERE COALESCE(:Archive, 0) IN (0, 1) AND :Before > 0
   AND COALESCE(e.MT_Date, e.Error_Date)
       < datetime((SELECT Now FROM CMPP2_Now), '-' || CAST(:Before AS INTEGER) || ' days')
   AND NOT EXISTS (SELECT 1 FROM CMPP2_Submit s JOIN CMPP2_SendQueue q ON q.ID = s.ID
                    WHERE s.MT_SequenceID = e.MT_SequenceID AND s.MT_Date = e.MT_Date
                      AND q.MT_Status IN (0, 1))
 ORDER BY e.ErrorID
 LIMIT max(0, :Limit - (SELECT COUNT(*) FROM CMPP2_PurgeSlice
                         WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0));
INSERT INTO CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
SELECT COALESCE(:InstanceID, ''), 'CMPP2_Submit', s.ID
  FROM CMPP2_Submit s
 WHERE COALESCE(:Archive, 0) IN (0, 1) AND :Before > 0
   AND s.MT_Date < datetime((SELECT Now FROM CMPP2_Now), '-' || CAST(:Before AS INTEGER) || ' days')
   AND COALESCE(s.Stat_Date, s.MT_Date)
       < datetime((SELECT Now FROM CMPP2_Now), '-' || CAST(:Before AS INTEGER) || ' days')
   AND NOT EXISTS (SELECT 1 FROM CMPP2_SendQueue q WHERE q.ID = s.ID AND q.MT_Status IN (0, 1))
   AND NOT EXISTS (SELECT 1 FROM CMPP2_Report r
                    WHERE s.Msg_Id IS NOT NULL AND r.MT_Msg_Id = s.Msg_Id
                      AND NOT (r.Recv_Date < datetime((SELECT Now FROM CMPP2_Now),
                                                      '-' || CAST(:Before AS INTEGER) || ' days')))
 ORDER BY s.ID
 LIMIT max(0, :Limit - (SELECT COUNT(*) FROM CMPP2_PurgeSlice
                         WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0));
INSERT INTO CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
SELECT COALESCE(:InstanceID, ''), 'CMPP2_SendQueue', q.ID
  FROM CMPP2_SendQueue q
 WHERE COALESCE(:Archive, 0) IN (0, 1) AND :Before > 0
   AND q.MT_Status = 2
   AND COALESCE(q.MT_Date, q.MT_QueueDate)
       < datetime((SELECT Now FROM CMPP2_Now), '-' || CAST(:Before AS INTEGER) || ' days')
   AND (NOT EXISTS (SELECT 1 FROM CMPP2_Submit s WHERE s.ID = q.ID)
        OR EXISTS (SELECT 1 FROM CMPP2_PurgeSlice p
                    WHERE p.InstanceID = COALESCE(:InstanceID, '') AND p.TableName = 'CMPP2_Submit'
                      AND p.KeyID = q.ID))
 ORDER BY q.ID
 LIMIT max(0, :Limit - (SELECT COUNT(*) FROM CMPP2_PurgeSlice
                         WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0));
INSERT INTO CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
SELECT COALESCE(:InstanceID, ''), 'CMPP2_Webhook_Event', w.Event_Id
  FROM CMPP2_Webhook_Event w
 WHERE COALESCE(:Archive, 0) IN (0, 1) AND :Before > 0
   AND w.State = 1
   AND w.Created < CAST(strftime('%s', datetime((SELECT Now FROM CMPP2_Now),
                                                '-' || CAST(:Before AS INTEGER) || ' days'), 'utc') AS INTEGER) * 1000
 ORDER BY w.Event_Id
 LIMIT max(0, :Limit - (SELECT COUNT(*) FROM CMPP2_PurgeSlice
                         WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0));
DELETE FROM CMPP2_Report
 WHERE COALESCE(:Archive, 0) IN (0, 2)
   AND ID IN (SELECT KeyID FROM CMPP2_PurgeSlice
               WHERE InstanceID = COALESCE(:InstanceID, '') AND TableName = 'CMPP2_Report' AND Done = 0);
DELETE FROM CMPP2_Deliver
 WHERE COALESCE(:Archive, 0) IN (0, 2)
   AND ID IN (SELECT KeyID FROM CMPP2_PurgeSlice
               WHERE InstanceID = COALESCE(:InstanceID, '') AND TableName = 'CMPP2_Deliver' AND Done = 0);
DELETE FROM CMPP2_Submit_Error
 WHERE COALESCE(:Archive, 0) IN (0, 2)
   AND ErrorID IN (SELECT KeyID FROM CMPP2_PurgeSlice
                    WHERE InstanceID = COALESCE(:InstanceID, '') AND TableName = 'CMPP2_Submit_Error'
                      AND Done = 0);
DELETE FROM CMPP2_Submit
 WHERE COALESCE(:Archive, 0) IN (0, 2)
   AND ID IN (SELECT KeyID FROM CMPP2_PurgeSlice
               WHERE InstanceID = COALESCE(:InstanceID, '') AND TableName = 'CMPP2_Submit' AND Done = 0);
DELETE FROM CMPP2_SendQueue
 WHERE COALESCE(:Archive, 0) IN (0, 2)
   AND ID IN (SELECT KeyID FROM CMPP2_PurgeSlice
               WHERE InstanceID = COALESCE(:InstanceID, '') AND TableName = 'CMPP2_SendQueue' AND Done = 0);
DELETE FROM CMPP2_Webhook_Event
 WHERE COALESCE(:Archive, 0) IN (0, 2)
   AND Event_Id IN (SELECT KeyID FROM CMPP2_PurgeSlice
                     WHERE InstanceID = COALESCE(:InstanceID, '') AND TableName = 'CMPP2_Webhook_Event'
                       AND Done = 0);
SELECT t.TableName,
       CASE WHEN COALESCE(:Archive, 0) IN (0, 2) THEN
           (SELECT COUNT(*) FROM CMPP2_PurgeSlice p
             WHERE p.InstanceID = COALESCE(:InstanceID, '') AND p.TableName = t.TableName AND p.Done = 0)
       ELSE 0 END AS Purged,
       CASE WHEN COALESCE(:Archive, 0) = 1 THEN
           (SELECT COUNT(*) FROM CMPP2_PurgeSlice p
             WHERE p.InstanceID = COALESCE(:InstanceID, '') AND p.TableName = t.TableName AND p.Done = 0)
       ELSE 0 END AS Selected,
       CAST(round((julianday((SELECT Now FROM CMPP2_Now)) - julianday(t.Oldest)) * 86400) AS INTEGER)
           AS OldestSeconds
  FROM (SELECT 'CMPP2_Report' AS TableName,
               (SELECT r.Recv_Date FROM CMPP2_Report r
                 WHERE EXISTS (SELECT 1 FROM CMPP2_Submit s WHERE s.Msg_Id = r.MT_Msg_Id)
                 ORDER BY r.ID LIMIT 1) AS Oldest
        UNION ALL
        SELECT 'CMPP2_Deliver', (SELECT Recv_Date FROM CMPP2_Deliver ORDER BY ID LIMIT 1)
        UNION ALL
        SELECT 'CMPP2_Submit_Error', (SELECT COALESCE(MT_Date, Error_Date) FROM CMPP2_Submit_Error ORDER BY ErrorID LIMIT 1)
        UNION ALL
        SELECT 'CMPP2_Submit',
               (SELECT MT_Date FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL ORDER BY ID LIMIT 1)
        UNION ALL
        SELECT 'CMPP2_SendQueue',
               (SELECT COALESCE(MT_Date, MT_QueueDate) FROM CMPP2_SendQueue WHERE MT_Status = 2
                 ORDER BY ID LIMIT 1)
        UNION ALL
        SELECT 'CMPP2_Webhook_Event',
               (SELECT datetime(Created / 1000, 'unixepoch', 'localtime') FROM CMPP2_Webhook_Event
                 WHERE State = 1 ORDER BY Event_Id LIMIT 1)) t;
-- The slice is gone with its rows (the counts above are the call's answer).
DELETE FROM CMPP2_PurgeSlice
 WHERE InstanceID = COALESCE(:InstanceID, '') AND COALESCE(:Archive, 0) IN (0, 2)
