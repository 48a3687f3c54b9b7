-- Rows to send for this fetch flag: a page of at most 1000, in queue order.
-- They are the queued rows, and the rows sent at least 60 seconds ago that
-- got no answer (no Msg_Id, not rejected) and went unanswered fewer than 3
-- times (a refusal for flow control is an answer, so it does not count). A
-- lost SUBMIT or SUBMIT_RESP is thus sent again, twice at most, and then
-- CMPP2_EXPIRESUBMIT files it as an error.
-- Each half reads its own partial index (queued rows, sent rows): rows whose
-- fate is known (MT_Status 2), however many, are never visited.
SELECT ID, LID, TP_udhi, Msg_Id, Pk_total, Pk_number, Registered_Delivery,
       Msg_level, Service_Id, Fee_UserType, Fee_terminal_Id, TP_pId, Msg_Fmt,
       FeeType, FeeCode, ValId_Time, At_Time, Src_Id, Dest_terminal_Id,
       Msg_Content, Fee_terminal_type, Dest_terminal_type, LinkID
FROM (
    SELECT * FROM (
        SELECT q.ID, q.LID, q.TP_udhi, q.Msg_Id, q.Pk_total, q.Pk_number, q.Registered_Delivery,
               q.Msg_level, q.Service_Id, q.Fee_UserType, q.Fee_terminal_Id, q.TP_pId, q.Msg_Fmt,
               q.FeeType, q.FeeCode, q.ValId_Time, q.At_Time, q.Src_Id, q.Dest_terminal_Id,
               q.Msg_Content, q.Fee_terminal_type, q.Dest_terminal_type, q.LinkID
          FROM CMPP2_SendQueue q INDEXED BY CMPP2_SendQueue_Queued
         WHERE q.MT_Status = 0 AND q.MT_BaseFetchFlag = :MT_BaseFetchFlag
         ORDER BY q.ID
         LIMIT 1000)
    UNION ALL
    SELECT * FROM (
        SELECT q.ID, q.LID, q.TP_udhi, q.Msg_Id, q.Pk_total, q.Pk_number, q.Registered_Delivery,
               q.Msg_level, q.Service_Id, q.Fee_UserType, q.Fee_terminal_Id, q.TP_pId, q.Msg_Fmt,
               q.FeeType, q.FeeCode, q.ValId_Time, q.At_Time, q.Src_Id, q.Dest_terminal_Id,
               q.Msg_Content, q.Fee_terminal_type, q.Dest_terminal_type, q.LinkID
          FROM CMPP2_SendQueue q INDEXED BY CMPP2_SendQueue_Sent
          JOIN CMPP2_Submit s ON s.ID = q.ID
         WHERE q.MT_Status = 1 AND q.MT_BaseFetchFlag = :MT_BaseFetchFlag
           AND q.MT_Date <= datetime((SELECT Now FROM CMPP2_Now), '-60 seconds')
           AND s.Msg_Id IS NULL
           AND s.MT_SendCount - s.MT_FlowRefusals < 3
           AND NOT EXISTS (SELECT 1 FROM CMPP2_Submit_Error e
                            WHERE e.MT_SequenceID = s.MT_SequenceID AND e.MT_Date = s.MT_Date)
         ORDER BY q.ID
         LIMIT 1000))
ORDER BY ID
LIMIT 1000;
