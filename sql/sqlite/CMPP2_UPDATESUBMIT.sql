-- The row was handed to the gateway with this Sequence_Id by this instance:
-- mark it sent and file it in CMPP2_Submit (a resend updates the row already
-- there). A SQLite store serves one program, so the instance is only recorded.
UPDATE CMPP2_SendQueue
   SET MT_Status = 1,
       MT_SequenceID = :MT_SequenceID,
       MT_SendCount = MT_SendCount + 1,
       MT_Date = (SELECT Now FROM CMPP2_Now),
       MT_InstanceID = COALESCE(:InstanceID, MT_InstanceID)
 WHERE ID = :SubmitID;
INSERT INTO CMPP2_Submit (ID, LID, MT_SequenceID, MT_SendCount, MT_BaseFetchFlag, MT_Date,
                          Msg_Id, Pk_total, Pk_number, Registered_Delivery, Msg_level,
                          Service_Id, Fee_UserType, Fee_terminal_Id, TP_pId, TP_udhi, Msg_Fmt,
                          Msg_src, FeeType, FeeCode, ValId_Time, At_Time, Src_Id,
                          Dest_terminal_Id, Msg_Content, MT_InstanceID,
                          Fee_terminal_type, Dest_terminal_type, LinkID)
SELECT ID, LID, MT_SequenceID, MT_SendCount, MT_BaseFetchFlag, MT_Date,
       NULL, Pk_total, Pk_number, Registered_Delivery, Msg_level,
       Service_Id, Fee_UserType, Fee_terminal_Id, TP_pId, TP_udhi, Msg_Fmt,
       NULL, FeeType, FeeCode, ValId_Time, At_Time, Src_Id,
       Dest_terminal_Id, Msg_Content, MT_InstanceID,
       Fee_terminal_type, Dest_terminal_type, LinkID
  FROM CMPP2_SendQueue
 WHERE ID = :SubmitID
ON CONFLICT (ID) DO UPDATE SET
       MT_SequenceID = excluded.MT_SequenceID,
       MT_SendCount = excluded.MT_SendCount,
       MT_BaseFetchFlag = excluded.MT_BaseFetchFlag,
       MT_Date = excluded.MT_Date,
       MT_InstanceID = excluded.MT_InstanceID;
