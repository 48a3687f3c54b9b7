-- Rows to send for this fetch flag, in queue order: the queued ones, and the
-- ones sent at least 60 seconds ago that got no answer (no Msg_Id, not
-- rejected) and were sent fewer than 3 times. A lost SUBMIT or SUBMIT_RESP is
-- thus sent again, twice at most, then given up.
SELECT q.ID, q.LID, q.TP_udhi, q.Msg_Id, q.Pk_total, q.Pk_number, q.Registered_Delivery,
       q.Msg_level, q.Service_Id, q.Fee_UserType, q.Fee_terminal_Id, q.TP_pId, q.Msg_Fmt,
       q.FeeType, q.FeeCode, q.ValId_Time, q.At_Time, q.Src_Id, q.Dest_terminal_Id,
       q.Msg_Content
FROM CMPP2_SendQueue q
WHERE q.MT_BaseFetchFlag = :MT_BaseFetchFlag
  AND (q.MT_Status = 0
       OR (q.MT_Status = 1
           AND q.MT_SendCount < 3
           AND q.MT_Date <= datetime((SELECT Now FROM CMPP2_Now), '-60 seconds')
           AND EXISTS (SELECT 1 FROM CMPP2_Submit s
                       WHERE s.ID = q.ID AND s.Msg_Id IS NULL
                         AND NOT EXISTS (SELECT 1 FROM CMPP2_Submit_Error e
                                         WHERE e.MT_SequenceID = s.MT_SequenceID
                                           AND e.MT_Date = s.MT_Date))))
ORDER BY q.ID;
