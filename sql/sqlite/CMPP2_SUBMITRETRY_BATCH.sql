-- Many refusals for flow control at once, each as CMPP2_SUBMITRETRY does it.
-- :Rows is a JSON array of objects {"pos", "seq"}, one per Sequence_Id.
-- Returns one row per refusal: Pos, Requeued (1: queued again; 0: the caller
-- files it in CMPP2_Submit_Error) and Refusals.
WITH t AS (SELECT (SELECT s.ID FROM CMPP2_Submit s
                    WHERE s.MT_SequenceID = b.value ->> 'seq' AND s.Msg_Id IS NULL
                    ORDER BY s.MT_Date DESC, s.ID DESC
                    LIMIT 1) AS ID
             FROM json_each(:Rows) b)
UPDATE CMPP2_Submit
   SET MT_FlowRefusals = MT_FlowRefusals + 1
 WHERE ID IN (SELECT ID FROM t)
   AND EXISTS (SELECT 1 FROM CMPP2_SendQueue q WHERE q.ID = CMPP2_Submit.ID AND q.MT_Status = 1);
WITH t AS (SELECT (SELECT s.ID FROM CMPP2_Submit s
                    WHERE s.MT_SequenceID = b.value ->> 'seq' AND s.Msg_Id IS NULL
                    ORDER BY s.MT_Date DESC, s.ID DESC
                    LIMIT 1) AS ID
             FROM json_each(:Rows) b)
UPDATE CMPP2_SendQueue
   SET MT_Status = 0
 WHERE MT_Status = 1
   AND ID IN (SELECT ID FROM t)
   AND (SELECT s.MT_FlowRefusals FROM CMPP2_Submit s WHERE s.ID = CMPP2_SendQueue.ID) < 10;
SELECT t.pos AS Pos,
       COALESCE((SELECT q.MT_Status = 0 FROM CMPP2_SendQueue q WHERE q.ID = t.ID), 0) AS Requeued,
       COALESCE((SELECT s.MT_FlowRefusals FROM CMPP2_Submit s WHERE s.ID = t.ID), 0) AS Refusals
  FROM (SELECT b.value ->> 'pos' AS pos,
               (SELECT s.ID FROM CMPP2_Submit s
                 WHERE s.MT_SequenceID = b.value ->> 'seq' AND s.Msg_Id IS NULL
                 ORDER BY s.MT_Date DESC, s.ID DESC
                 LIMIT 1) AS ID
          FROM json_each(:Rows) b) t
 ORDER BY t.pos;
