-- A SUBMIT refused for flow control (CMPP Result 8) is no verdict on the
-- message: the most recent unanswered submission with this Sequence_Id (they
-- start again at every program start) counts the refusal and goes back to
-- the queue, until it has been refused 10 times. Returns one row: Requeued 1
-- when the row is queued again (also when a replay finds it queued already),
-- 0 when it is not (the caller then files it in CMPP2_Submit_Error);
-- Refusals, the refusals counted so far (0 when no submission matched).
UPDATE CMPP2_Submit
   SET MT_FlowRefusals = MT_FlowRefusals + 1
 WHERE ID = (SELECT ID FROM CMPP2_Submit
              WHERE MT_SequenceID = :SequenceID AND Msg_Id IS NULL
              ORDER BY MT_Date DESC, ID DESC
              LIMIT 1)
   AND EXISTS (SELECT 1 FROM CMPP2_SendQueue q WHERE q.ID = CMPP2_Submit.ID AND q.MT_Status = 1);
UPDATE CMPP2_SendQueue
   SET MT_Status = 0
 WHERE MT_Status = 1
   AND ID = (SELECT ID FROM CMPP2_Submit
              WHERE MT_SequenceID = :SequenceID AND Msg_Id IS NULL
              ORDER BY MT_Date DESC, ID DESC
              LIMIT 1)
   AND (SELECT s.MT_FlowRefusals FROM CMPP2_Submit s WHERE s.ID = CMPP2_SendQueue.ID) < 10;
SELECT COALESCE((SELECT q.MT_Status = 0 FROM CMPP2_SendQueue q WHERE q.ID = t.ID), 0) AS Requeued,
       COALESCE(t.MT_FlowRefusals, 0) AS Refusals
  FROM (SELECT 1) one
  LEFT JOIN (SELECT ID, MT_FlowRefusals FROM CMPP2_Submit
              WHERE MT_SequenceID = :SequenceID AND Msg_Id IS NULL
              ORDER BY MT_Date DESC, ID DESC
              LIMIT 1) t;
