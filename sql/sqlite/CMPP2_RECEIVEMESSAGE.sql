-- An inbound message, stored once: the same DELIVER again (the gateway
-- resending it, or a replay from the journal after a crash) is not stored
-- twice. A repeat is the same Msg_Id from the same handset to the same number
-- with the same content: gateways that reuse a Msg_Id, or send 0, would
-- otherwise lose short replies ("TD", "1", "Y") from other handsets. A Msg_Id
-- of 0 is no identity at all and never makes a repeat.
INSERT INTO CMPP2_Deliver (Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt,
                           Src_terminal_Id, Registered_Delivery, Msg_Length, Msg_Content,
                           Recv_Date, Src_terminal_type, LinkID)
SELECT :Msg_ID, :Dest_Id, :Service_Id, :TP_pid, :TP_udhi, :Msg_Fmt,
       :Src_terminal_Id, :Registered_Delivery, :Msg_Length, :Msg_Content,
       (SELECT Now FROM CMPP2_Now), :Src_terminal_type, :LinkID
 WHERE :Msg_ID = 0
    OR NOT EXISTS (SELECT 1 FROM CMPP2_Deliver
                    WHERE Msg_Id = :Msg_ID AND Src_terminal_Id IS :Src_terminal_Id
                      AND Dest_Id IS :Dest_Id AND Msg_Content IS :Msg_Content);
