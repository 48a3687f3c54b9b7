-- The gateway accepted the submission sent with this Sequence_Id. Sequence_Ids
-- start again at every program start, so older rows may carry the same number:
-- the most recent unanswered one is meant. Recording the same answer twice
-- (a replay after a crash) changes nothing.
UPDATE CMPP2_Submit
   SET Msg_Id = :Msg_Id
 WHERE ID = (SELECT ID FROM CMPP2_Submit
              WHERE MT_SequenceID = :SequenceID AND Msg_Id IS NULL
              ORDER BY MT_Date DESC, ID DESC
              LIMIT 1)
   AND NOT EXISTS (SELECT 1 FROM CMPP2_Submit
                    WHERE MT_SequenceID = :SequenceID AND Msg_Id = :Msg_Id);
