-- Many marks at once, each as CMPP2_UPDATESUBMIT does it. :Rows is a JSON
-- array of objects {"pos", "id", "seq"}: the caller's position of the mark,
-- the queue row's ID and the Sequence_Id it went out with. The caller sends
-- one mark per row in a call (a row marked twice goes in the next call).
UPDATE CMPP2_SendQueue
   SET MT_Status = 1,
       MT_SequenceID = b.seq,
       MT_SendCount = MT_SendCount + 1,
       MT_Date = (SELECT Now FROM CMPP2_Now),
       MT_InstanceID = COALESCE(:InstanceID, MT_InstanceID)
  FROM (SELECT value ->> 'id' AS id, value ->> 'seq' AS seq FROM json_each(:Rows)) b
 WHERE CMPP2_SendQueue.ID = b.id;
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
 WHERE ID IN (SELECT value ->> 'id' FROM json_each(:Rows))
ON CONFLICT (ID) DO UPDATE SET
       MT_SequenceID = excluded.MT_SequenceID,
       MT_SendCount = excluded.MT_SendCount,
       MT_BaseFetchFlag = excluded.MT_BaseFetchFlag,
       MT_Date = excluded.MT_Date,
       MT_InstanceID = excluded.MT_InstanceID;
