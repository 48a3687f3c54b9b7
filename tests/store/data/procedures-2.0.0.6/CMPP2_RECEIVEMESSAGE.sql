-- An inbound message, stored once: the same Msg_Id with the same content again
-- (the gateway resending, or a replay after a crash) is not stored twice.
INSERT INTO CMPP2_Deliver (Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt,
                           Src_terminal_Id, Registered_Delivery, Msg_Length, Msg_Content,
                           Recv_Date)
SELECT :Msg_ID, :Dest_Id, :Service_Id, :TP_pid, :TP_udhi, :Msg_Fmt,
       :Src_terminal_Id, :Registered_Delivery, :Msg_Length, :Msg_Content,
       (SELECT Now FROM CMPP2_Now)
 WHERE NOT EXISTS (SELECT 1 FROM CMPP2_Deliver
                    WHERE Msg_Id = :Msg_ID AND Msg_Content IS :Msg_Content);
