-- Many answers at once, each as CMPP2_SUBMITHISTORY does it. :Rows is a JSON
-- array of objects {"pos", "seq", "msg_id"}, one per Sequence_Id. Then every
-- submission that got its Msg_Id takes the state of the latest report stored
-- on it before its answer (one join, whatever the order they came in).
UPDATE CMPP2_Submit
   SET Msg_Id = b.msg_id
  FROM (SELECT value ->> 'seq' AS seq, value ->> 'msg_id' AS msg_id FROM json_each(:Rows)) b
 WHERE CMPP2_Submit.ID = (SELECT s.ID FROM CMPP2_Submit s
                           WHERE s.MT_SequenceID = b.seq AND s.Msg_Id IS NULL
                           ORDER BY s.MT_Date DESC, s.ID DESC
                           LIMIT 1)
   AND NOT EXISTS (SELECT 1 FROM CMPP2_Submit d
                    WHERE d.MT_SequenceID = b.seq AND d.Msg_Id = b.msg_id);
UPDATE CMPP2_Submit
   SET Stat = (SELECT r.Stat FROM CMPP2_Report r WHERE r.MT_Msg_Id = CMPP2_Submit.Msg_Id
                ORDER BY r.ID DESC LIMIT 1),
       Stat_Date = (SELECT r.Recv_Date FROM CMPP2_Report r WHERE r.MT_Msg_Id = CMPP2_Submit.Msg_Id
                     ORDER BY r.ID DESC LIMIT 1)
 WHERE Msg_Id IN (SELECT value ->> 'msg_id' FROM json_each(:Rows))
   AND EXISTS (SELECT 1 FROM CMPP2_Report r WHERE r.MT_Msg_Id = CMPP2_Submit.Msg_Id);
