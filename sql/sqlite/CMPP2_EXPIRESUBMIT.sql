-- Called before each fetch. Rows the resend rule has stopped sending (sent 3
-- times without an answer, refusals for flow control not counted, the last
-- time 60 seconds ago or more) are copied once into CMPP2_Submit_Error with
-- ErrorCode -1. Then sent rows whose fate is known (accepted, rejected or
-- given up) leave the sent state (MT_Status 2), at most 5000 a call, so
-- that the fetch's index of sent rows holds only the ones still open.
-- Returns one row: Expired, the number of rows copied by this call.
INSERT INTO CMPP2_Submit_Error (MT_SequenceID, MT_SendCount, MT_BaseFetchFlag, MT_Date, Msg_Id,
                                Pk_total, Pk_number, Registered_Delivery, Msg_level, Service_Id,
                                Fee_UserType, Fee_terminal_Id, TP_pId, TP_udhi, Msg_Fmt, Msg_src,
                                FeeType, FeeCode, ValId_Time, At_Time, Src_Id, Dest_terminal_Id,
                                Msg_Content, ErrorCode, ErrorInfo,
                                Fee_terminal_type, Dest_terminal_type, LinkID)
SELECT s.MT_SequenceID, s.MT_SendCount, s.MT_BaseFetchFlag, s.MT_Date, s.Msg_Id,
       s.Pk_total, s.Pk_number, s.Registered_Delivery, s.Msg_level, s.Service_Id,
       s.Fee_UserType, s.Fee_terminal_Id, s.TP_pId, s.TP_udhi, s.Msg_Fmt, s.Msg_src,
       s.FeeType, s.FeeCode, s.ValId_Time, s.At_Time, s.Src_Id, s.Dest_terminal_Id,
       s.Msg_Content, -1, '发送3次均无应答',
       s.Fee_terminal_type, s.Dest_terminal_type, s.LinkID
  FROM CMPP2_SendQueue q INDEXED BY CMPP2_SendQueue_Sent
  JOIN CMPP2_Submit s ON s.ID = q.ID
 WHERE q.MT_Status = 1 AND q.MT_BaseFetchFlag = :MT_BaseFetchFlag
   AND q.MT_Date <= datetime((SELECT Now FROM CMPP2_Now), '-60 seconds')
   AND s.Msg_Id IS NULL
   AND s.MT_SendCount - s.MT_FlowRefusals >= 3
   AND NOT EXISTS (SELECT 1 FROM CMPP2_Submit_Error e
                    WHERE e.MT_SequenceID = s.MT_SequenceID AND e.MT_Date = s.MT_Date)
 ORDER BY q.ID;
SELECT changes() AS Expired;
UPDATE CMPP2_SendQueue
   SET MT_Status = 2
 WHERE ID IN (SELECT q.ID
                FROM CMPP2_SendQueue q INDEXED BY CMPP2_SendQueue_Sent
                JOIN CMPP2_Submit s ON s.ID = q.ID
               WHERE q.MT_Status = 1 AND q.MT_BaseFetchFlag = :MT_BaseFetchFlag
                 AND (s.Msg_Id IS NOT NULL
                      OR EXISTS (SELECT 1 FROM CMPP2_Submit_Error e
                                  WHERE e.MT_SequenceID = s.MT_SequenceID AND e.MT_Date = s.MT_Date))
               LIMIT 5000);
