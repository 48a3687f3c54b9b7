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
-- History and status report are recorded by different threads in either
-- order: a report stored before this answer found no row to write its state
-- on, so the row takes it now (the latest report on it, with its time).
UPDATE CMPP2_Submit
   SET Stat = (SELECT r.Stat FROM CMPP2_Report r WHERE r.MT_Msg_Id = :Msg_Id
                ORDER BY r.ID DESC LIMIT 1),
       Stat_Date = (SELECT r.Recv_Date FROM CMPP2_Report r WHERE r.MT_Msg_Id = :Msg_Id
                     ORDER BY r.ID DESC LIMIT 1)
 WHERE Msg_Id = :Msg_Id
   AND EXISTS (SELECT 1 FROM CMPP2_Report r WHERE r.MT_Msg_Id = :Msg_Id);
