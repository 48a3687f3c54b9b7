-- A status report, stored once (same Msg_Id, submission, state and time), and
-- its state written on the submission it reports on. When the submission's
-- Msg_Id is not recorded yet, CMPP2_SUBMITHISTORY takes the state from here.
INSERT INTO CMPP2_Report (Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt,
                          Src_terminal_Id, Registered_Delivery, Msg_Length, MT_Msg_Id, Stat,
                          Submit_time, Done_time, Dest_terminal_Id, SMSC_sequence, Recv_Date,
                          Src_terminal_type, LinkID)
SELECT :Msg_ID, :Dest_Id, :Service_Id, :TP_pid, :TP_udhi, :Msg_Fmt,
       :Src_terminal_Id, :Registered_Delivery, :Msg_Length, :MT_Msg_Id, :Stat,
       :Submit_time, :Done_time, :Dest_terminal_Id, :SMSC_sequence,
       (SELECT Now FROM CMPP2_Now), :Src_terminal_type, :LinkID
 WHERE NOT EXISTS (SELECT 1 FROM CMPP2_Report
                    WHERE Msg_Id = :Msg_ID AND MT_Msg_Id IS :MT_Msg_Id
                      AND Stat IS :Stat AND Done_time IS :Done_time);
UPDATE CMPP2_Submit
   SET Stat = :Stat, Stat_Date = (SELECT Now FROM CMPP2_Now)
 WHERE Msg_Id = :MT_Msg_Id;
