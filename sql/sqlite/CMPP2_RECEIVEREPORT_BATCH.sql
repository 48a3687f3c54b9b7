-- Many status reports at once, each as CMPP2_RECEIVEREPORT does it. :Rows is
-- a JSON array of objects {"pos", "msg_id", "dest_id", "service_id", "tp_pid",
-- "tp_udhi", "msg_fmt", "src_terminal_id", "registered_delivery",
-- "msg_length", "mt_msg_id", "stat", "submit_time", "done_time",
-- "dest_terminal_id", "smsc_sequence", "src_terminal_type", "linkid"}, one
-- per MT_Msg_Id. A report whose
-- submission has no Msg_Id yet waits here for CMPP2_SUBMITHISTORY(_BATCH).
INSERT INTO CMPP2_Report (Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt,
                          Src_terminal_Id, Registered_Delivery, Msg_Length, MT_Msg_Id, Stat,
                          Submit_time, Done_time, Dest_terminal_Id, SMSC_sequence, Recv_Date,
                          Src_terminal_type, LinkID)
SELECT b.msg_id, b.dest_id, b.service_id, b.tp_pid, b.tp_udhi, b.msg_fmt,
       b.src_terminal_id, b.registered_delivery, b.msg_length, b.mt_msg_id, b.stat,
       b.submit_time, b.done_time, b.dest_terminal_id, b.smsc_sequence,
       (SELECT Now FROM CMPP2_Now), b.src_terminal_type, b.linkid
  FROM (SELECT value ->> 'pos' AS pos, value ->> 'msg_id' AS msg_id, value ->> 'dest_id' AS dest_id,
               value ->> 'service_id' AS service_id, value ->> 'tp_pid' AS tp_pid,
               value ->> 'tp_udhi' AS tp_udhi, value ->> 'msg_fmt' AS msg_fmt,
               value ->> 'src_terminal_id' AS src_terminal_id,
               value ->> 'registered_delivery' AS registered_delivery,
               value ->> 'msg_length' AS msg_length, value ->> 'mt_msg_id' AS mt_msg_id,
               value ->> 'stat' AS stat, value ->> 'submit_time' AS submit_time,
               value ->> 'done_time' AS done_time, value ->> 'dest_terminal_id' AS dest_terminal_id,
               value ->> 'smsc_sequence' AS smsc_sequence,
               value ->> 'src_terminal_type' AS src_terminal_type, value ->> 'linkid' AS linkid
          FROM json_each(:Rows)) b
 WHERE NOT EXISTS (SELECT 1 FROM CMPP2_Report r
                    WHERE r.Msg_Id = b.msg_id AND r.MT_Msg_Id IS b.mt_msg_id
                      AND r.Stat IS b.stat AND r.Done_time IS b.done_time)
 ORDER BY b.pos;
UPDATE CMPP2_Submit
   SET Stat = b.stat, Stat_Date = (SELECT Now FROM CMPP2_Now)
  FROM (SELECT value ->> 'mt_msg_id' AS mt_msg_id, value ->> 'stat' AS stat FROM json_each(:Rows)) b
 WHERE CMPP2_Submit.Msg_Id = b.mt_msg_id;
