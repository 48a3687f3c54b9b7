-- Many inbound messages at once, each as CMPP2_RECEIVEMESSAGE does it (a
-- repeat of a stored one is not stored again; Msg_Id 0 never repeats). :Rows
-- is a JSON array of objects {"pos", "msg_id", "dest_id", "service_id",
-- "tp_pid", "tp_udhi", "msg_fmt", "src_terminal_id", "registered_delivery",
-- "msg_length", "msg_content", "src_terminal_type", "linkid"}, no two of them
-- repeats of each other.
INSERT INTO CMPP2_Deliver (Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt,
                           Src_terminal_Id, Registered_Delivery, Msg_Length, Msg_Content,
                           Recv_Date, Src_terminal_type, LinkID)
SELECT b.msg_id, b.dest_id, b.service_id, b.tp_pid, b.tp_udhi, b.msg_fmt,
       b.src_terminal_id, b.registered_delivery, b.msg_length, b.msg_content,
       (SELECT Now FROM CMPP2_Now), b.src_terminal_type, b.linkid
  FROM (SELECT value ->> 'pos' AS pos, value ->> 'msg_id' AS msg_id, value ->> 'dest_id' AS dest_id,
               value ->> 'service_id' AS service_id, value ->> 'tp_pid' AS tp_pid,
               value ->> 'tp_udhi' AS tp_udhi, value ->> 'msg_fmt' AS msg_fmt,
               value ->> 'src_terminal_id' AS src_terminal_id,
               value ->> 'registered_delivery' AS registered_delivery,
               value ->> 'msg_length' AS msg_length, value ->> 'msg_content' AS msg_content,
               value ->> 'src_terminal_type' AS src_terminal_type, value ->> 'linkid' AS linkid
          FROM json_each(:Rows)) b
 WHERE b.msg_id = 0
    OR NOT EXISTS (SELECT 1 FROM CMPP2_Deliver d
                    WHERE d.Msg_Id = b.msg_id AND d.Src_terminal_Id IS b.src_terminal_id
                      AND d.Dest_Id IS b.dest_id AND d.Msg_Content IS b.msg_content)
 ORDER BY b.pos;
