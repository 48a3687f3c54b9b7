-- Many rejected submissions at once: for each, the most recent CMPP2_Submit
-- row with its Sequence_Id (of this instance, or of none) is copied into
-- CMPP2_Submit_Error with the code and text, once per send and code (a replay
-- changes nothing). :Rows is a JSON array of objects {"pos", "seq", "code",
-- "info"}, one per Sequence_Id and code.
INSERT INTO CMPP2_Submit_Error (MT_SequenceID, MT_SendCount, MT_BaseFetchFlag, MT_Date, Msg_Id,
                                Pk_total, Pk_number, Registered_Delivery, Msg_level, Service_Id,
                                Fee_UserType, Fee_terminal_Id, TP_pId, TP_udhi, Msg_Fmt, Msg_src,
                                FeeType, FeeCode, ValId_Time, At_Time, Src_Id, Dest_terminal_Id,
                                Msg_Content, ErrorCode, ErrorInfo, MT_InstanceID,
                                Fee_terminal_type, Dest_terminal_type, LinkID)
SELECT s.MT_SequenceID, s.MT_SendCount, s.MT_BaseFetchFlag, s.MT_Date, s.Msg_Id,
       s.Pk_total, s.Pk_number, s.Registered_Delivery, s.Msg_level, s.Service_Id,
       s.Fee_UserType, s.Fee_terminal_Id, s.TP_pId, s.TP_udhi, s.Msg_Fmt, s.Msg_src,
       s.FeeType, s.FeeCode, s.ValId_Time, s.At_Time, s.Src_Id, s.Dest_terminal_Id,
       s.Msg_Content, b.code, b.info, :InstanceID,
       s.Fee_terminal_type, s.Dest_terminal_type, s.LinkID
  FROM (SELECT value ->> 'pos' AS pos, value ->> 'seq' AS seq, value ->> 'code' AS code,
               value ->> 'info' AS info
          FROM json_each(:Rows)) b
  JOIN CMPP2_Submit s
    ON s.ID = (SELECT x.ID FROM CMPP2_Submit x
                WHERE x.MT_SequenceID = b.seq
                  AND (:InstanceID IS NULL OR x.MT_InstanceID = :InstanceID OR x.MT_InstanceID IS NULL)
                ORDER BY x.MT_Date DESC
                LIMIT 1)
 WHERE NOT EXISTS (SELECT 1 FROM CMPP2_Submit_Error e
                    WHERE e.MT_SequenceID = s.MT_SequenceID AND e.MT_Date = s.MT_Date
                      AND e.ErrorCode = b.code
                      AND (:InstanceID IS NULL OR e.MT_InstanceID = :InstanceID OR e.MT_InstanceID IS NULL))
 ORDER BY b.pos;
