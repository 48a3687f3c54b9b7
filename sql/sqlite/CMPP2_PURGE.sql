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
--                      and none of its reports left (a report kept keeps
--                      its submission: it never stays behind as one that
--                      found none)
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
--   3             start a run: forget where the last one stopped
-- A run is the calls until one picks fewer than :Limit. Within a run each
-- table's picks go on after the last key picked (CMPP2_PurgeMark), and a
-- table that gave fewer rows than it had room for is not read again: a
-- slice never walks again over the rows kept before it, however many there
-- are. The call that ends a run forgets the marks, so the next run looks at
-- every row again.
-- Returns one row per table: TableName, Purged (deleted by this call),
-- Selected (picked by this call and not deleted yet) and OldestSeconds, the
-- age of the oldest finished row the table keeps (NULL when none, and on
-- every call but the one that ends a run: that deletes its last slice, or
-- picks nothing). A slice leaves CMPP2_PurgeSlice with its rows (Done stays
-- 0).
DELETE FROM CMPP2_PurgeSlice
 WHERE InstanceID = COALESCE(:InstanceID, '') AND COALESCE(:Archive, 0) IN (0, 1, 3);
DELETE FROM CMPP2_PurgeMark
 WHERE InstanceID = COALESCE(:InstanceID, '') AND COALESCE(:Archive, 0) = 3;
INSERT INTO CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
SELECT COALESCE(:InstanceID, ''), 'CMPP2_Report', r.ID
  FROM CMPP2_Report r
 WHERE COALESCE(:Archive, 0) IN (0, 1) AND :Before > 0
   AND r.ID > COALESCE((SELECT m.LastKey FROM CMPP2_PurgeMark m
                         WHERE m.InstanceID = COALESCE(:InstanceID, '') AND m.TableName = 'CMPP2_Report'),
                        -9223372036854775808)
   AND r.Recv_Date < datetime((SELECT Now FROM CMPP2_Now), '-' || CAST(:Before AS INTEGER) || ' days')
   AND EXISTS (SELECT 1 FROM CMPP2_Submit s WHERE s.Msg_Id = r.MT_Msg_Id)
 ORDER BY r.ID
 LIMIT CASE WHEN EXISTS (SELECT 1 FROM CMPP2_PurgeMark m WHERE m.InstanceID = COALESCE(:InstanceID, '')
                                AND m.TableName = 'CMPP2_Report' AND m.Done = 1) THEN 0
            ELSE max(0, :Limit - (SELECT COUNT(*) FROM CMPP2_PurgeSlice
                                   WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0)) END;
INSERT INTO CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
SELECT COALESCE(:InstanceID, ''), 'CMPP2_Deliver', d.ID
  FROM CMPP2_Deliver d
 WHERE COALESCE(:Archive, 0) IN (0, 1) AND :Before > 0
   AND d.ID > COALESCE((SELECT m.LastKey FROM CMPP2_PurgeMark m
                         WHERE m.InstanceID = COALESCE(:InstanceID, '') AND m.TableName = 'CMPP2_Deliver'),
                        -9223372036854775808)
   AND d.Recv_Date < datetime((SELECT Now FROM CMPP2_Now), '-' || CAST(:Before AS INTEGER) || ' days')
 ORDER BY d.ID
 LIMIT CASE WHEN EXISTS (SELECT 1 FROM CMPP2_PurgeMark m WHERE m.InstanceID = COALESCE(:InstanceID, '')
                                AND m.TableName = 'CMPP2_Deliver' AND m.Done = 1) THEN 0
            ELSE max(0, :Limit - (SELECT COUNT(*) FROM CMPP2_PurgeSlice
                                   WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0)) END;
INSERT INTO CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
SELECT COALESCE(:InstanceID, ''), 'CMPP2_Submit_Error', e.ErrorID
  FROM CMPP2_Submit_Error e
 WHERE COALESCE(:Archive, 0) IN (0, 1) AND :Before > 0
   AND e.ErrorID > COALESCE((SELECT m.LastKey FROM CMPP2_PurgeMark m
                         WHERE m.InstanceID = COALESCE(:InstanceID, '') AND m.TableName = 'CMPP2_Submit_Error'),
                        -9223372036854775808)
   AND COALESCE(e.MT_Date, e.Error_Date)
       < datetime((SELECT Now FROM CMPP2_Now), '-' || CAST(:Before AS INTEGER) || ' days')
   AND NOT EXISTS (SELECT 1 FROM CMPP2_Submit s JOIN CMPP2_SendQueue q ON q.ID = s.ID
                    WHERE s.MT_SequenceID = e.MT_SequenceID AND s.MT_Date = e.MT_Date
                      AND q.MT_Status IN (0, 1))
 ORDER BY e.ErrorID
 LIMIT CASE WHEN EXISTS (SELECT 1 FROM CMPP2_PurgeMark m WHERE m.InstanceID = COALESCE(:InstanceID, '')
                                AND m.TableName = 'CMPP2_Submit_Error' AND m.Done = 1) THEN 0
            ELSE max(0, :Limit - (SELECT COUNT(*) FROM CMPP2_PurgeSlice
                                   WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0)) END;
INSERT INTO CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
SELECT COALESCE(:InstanceID, ''), 'CMPP2_Submit', s.ID
  FROM CMPP2_Submit s
 WHERE COALESCE(:Archive, 0) IN (0, 1) AND :Before > 0
   AND s.ID > COALESCE((SELECT m.LastKey FROM CMPP2_PurgeMark m
                         WHERE m.InstanceID = COALESCE(:InstanceID, '') AND m.TableName = 'CMPP2_Submit'),
                        -9223372036854775808)
   AND s.MT_Date < datetime((SELECT Now FROM CMPP2_Now), '-' || CAST(:Before AS INTEGER) || ' days')
   AND COALESCE(s.Stat_Date, s.MT_Date)
       < datetime((SELECT Now FROM CMPP2_Now), '-' || CAST(:Before AS INTEGER) || ' days')
   AND NOT EXISTS (SELECT 1 FROM CMPP2_SendQueue q WHERE q.ID = s.ID AND q.MT_Status IN (0, 1))
   AND NOT EXISTS (SELECT 1 FROM CMPP2_Report r
                    WHERE s.Msg_Id IS NOT NULL AND r.MT_Msg_Id = s.Msg_Id
                      AND NOT EXISTS (SELECT 1 FROM CMPP2_PurgeSlice p
                                       WHERE p.InstanceID = COALESCE(:InstanceID, '')
                                         AND p.TableName = 'CMPP2_Report' AND p.KeyID = r.ID))
 ORDER BY s.ID
 LIMIT CASE WHEN EXISTS (SELECT 1 FROM CMPP2_PurgeMark m WHERE m.InstanceID = COALESCE(:InstanceID, '')
                                AND m.TableName = 'CMPP2_Submit' AND m.Done = 1) THEN 0
            ELSE max(0, :Limit - (SELECT COUNT(*) FROM CMPP2_PurgeSlice
                                   WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0)) END;
INSERT INTO CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
SELECT COALESCE(:InstanceID, ''), 'CMPP2_SendQueue', q.ID
  FROM CMPP2_SendQueue q
 WHERE COALESCE(:Archive, 0) IN (0, 1) AND :Before > 0
   AND q.ID > COALESCE((SELECT m.LastKey FROM CMPP2_PurgeMark m
                         WHERE m.InstanceID = COALESCE(:InstanceID, '') AND m.TableName = 'CMPP2_SendQueue'),
                        -9223372036854775808)
   AND q.MT_Status = 2
   AND COALESCE(q.MT_Date, q.MT_QueueDate)
       < datetime((SELECT Now FROM CMPP2_Now), '-' || CAST(:Before AS INTEGER) || ' days')
   AND (NOT EXISTS (SELECT 1 FROM CMPP2_Submit s WHERE s.ID = q.ID)
        OR EXISTS (SELECT 1 FROM CMPP2_PurgeSlice p
                    WHERE p.InstanceID = COALESCE(:InstanceID, '') AND p.TableName = 'CMPP2_Submit'
                      AND p.KeyID = q.ID))
 ORDER BY q.ID
 LIMIT CASE WHEN EXISTS (SELECT 1 FROM CMPP2_PurgeMark m WHERE m.InstanceID = COALESCE(:InstanceID, '')
                                AND m.TableName = 'CMPP2_SendQueue' AND m.Done = 1) THEN 0
            ELSE max(0, :Limit - (SELECT COUNT(*) FROM CMPP2_PurgeSlice
                                   WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0)) END;
INSERT INTO CMPP2_PurgeSlice (InstanceID, TableName, KeyID)
SELECT COALESCE(:InstanceID, ''), 'CMPP2_Webhook_Event', w.Event_Id
  FROM CMPP2_Webhook_Event w
 WHERE COALESCE(:Archive, 0) IN (0, 1) AND :Before > 0
   AND w.Event_Id > COALESCE((SELECT m.LastKey FROM CMPP2_PurgeMark m
                         WHERE m.InstanceID = COALESCE(:InstanceID, '') AND m.TableName = 'CMPP2_Webhook_Event'),
                        -9223372036854775808)
   AND w.State = 1
   AND w.Created < CAST(strftime('%s', datetime((SELECT Now FROM CMPP2_Now),
                                                '-' || CAST(:Before AS INTEGER) || ' days'), 'utc') AS INTEGER) * 1000
 ORDER BY w.Event_Id
 LIMIT CASE WHEN EXISTS (SELECT 1 FROM CMPP2_PurgeMark m WHERE m.InstanceID = COALESCE(:InstanceID, '')
                                AND m.TableName = 'CMPP2_Webhook_Event' AND m.Done = 1) THEN 0
            ELSE max(0, :Limit - (SELECT COUNT(*) FROM CMPP2_PurgeSlice
                                   WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0)) END;
-- Where the next slice starts: after the last key picked of each table.
-- In a full slice, the tables before the last one with rows in it gave
-- fewer rows than they had room for: nothing more of them in this run.
INSERT INTO CMPP2_PurgeMark (InstanceID, TableName, LastKey, Done)
SELECT COALESCE(:InstanceID, ''), t.column1,
       (SELECT MAX(p.KeyID) FROM CMPP2_PurgeSlice p
         WHERE p.InstanceID = COALESCE(:InstanceID, '') AND p.TableName = t.column1 AND p.Done = 0),
       t.column2 < (SELECT COALESCE(MAX(o.column2), 0)
                      FROM (VALUES ('CMPP2_Report', 1), ('CMPP2_Deliver', 2), ('CMPP2_Submit_Error', 3),
                                   ('CMPP2_Submit', 4), ('CMPP2_SendQueue', 5), ('CMPP2_Webhook_Event', 6)) o
                     WHERE EXISTS (SELECT 1 FROM CMPP2_PurgeSlice p
                                    WHERE p.InstanceID = COALESCE(:InstanceID, '') AND p.TableName = o.column1
                                      AND p.Done = 0))
  FROM (VALUES ('CMPP2_Report', 1), ('CMPP2_Deliver', 2), ('CMPP2_Submit_Error', 3),
               ('CMPP2_Submit', 4), ('CMPP2_SendQueue', 5), ('CMPP2_Webhook_Event', 6)) t
 WHERE COALESCE(:Archive, 0) IN (0, 1) AND :Before > 0
ON CONFLICT (InstanceID, TableName) DO UPDATE
   SET LastKey = COALESCE(excluded.LastKey, LastKey), Done = max(Done, excluded.Done);
-- A slice that is not full ends the run: the next one starts from the first rows.
DELETE FROM CMPP2_PurgeMark
 WHERE InstanceID = COALESCE(:InstanceID, '') AND COALESCE(:Archive, 0) IN (0, 1) AND :Before > 0
   AND (SELECT COUNT(*) FROM CMPP2_PurgeSlice WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0) < :Limit;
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
       -- Once a run, with its last slice (or a pick that found nothing): the
       -- first finished row in key order.
       CASE WHEN CASE COALESCE(:Archive, 0)
                     WHEN 1 THEN NOT EXISTS (SELECT 1 FROM CMPP2_PurgeSlice
                                              WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0)
                     WHEN 3 THEN 0
                     ELSE (SELECT COUNT(*) FROM CMPP2_PurgeSlice
                            WHERE InstanceID = COALESCE(:InstanceID, '') AND Done = 0) < :Limit
                 END THEN
           CAST(round((julianday((SELECT Now FROM CMPP2_Now)) - julianday(CASE t.TableName
               WHEN 'CMPP2_Report' THEN
                   (SELECT r.Recv_Date FROM CMPP2_Report r
                     WHERE EXISTS (SELECT 1 FROM CMPP2_Submit s WHERE s.Msg_Id = r.MT_Msg_Id)
                     ORDER BY r.ID LIMIT 1)
               WHEN 'CMPP2_Deliver' THEN (SELECT Recv_Date FROM CMPP2_Deliver ORDER BY ID LIMIT 1)
               WHEN 'CMPP2_Submit_Error' THEN
                   (SELECT COALESCE(MT_Date, Error_Date) FROM CMPP2_Submit_Error ORDER BY ErrorID LIMIT 1)
               WHEN 'CMPP2_Submit' THEN
                   (SELECT MT_Date FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL ORDER BY ID LIMIT 1)
               WHEN 'CMPP2_SendQueue' THEN
                   (SELECT COALESCE(MT_Date, MT_QueueDate) FROM CMPP2_SendQueue WHERE MT_Status = 2
                     ORDER BY ID LIMIT 1)
               ELSE
                   (SELECT datetime(Created / 1000, 'unixepoch', 'localtime') FROM CMPP2_Webhook_Event
                     WHERE State = 1 ORDER BY Event_Id LIMIT 1)
               END)) * 86400) AS INTEGER)
       END AS OldestSeconds
  FROM (SELECT 'CMPP2_Report' AS TableName UNION ALL SELECT 'CMPP2_Deliver' UNION ALL SELECT 'CMPP2_Submit_Error'
        UNION ALL SELECT 'CMPP2_Submit' UNION ALL SELECT 'CMPP2_SendQueue' UNION ALL SELECT 'CMPP2_Webhook_Event') t;
-- The slice is gone with its rows (the counts above are the call's answer).
DELETE FROM CMPP2_PurgeSlice
 WHERE InstanceID = COALESCE(:InstanceID, '') AND COALESCE(:Archive, 0) IN (0, 2)
