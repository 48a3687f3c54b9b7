// A DELIVER body read as the gateway link reads it (the codec's forgiving
// reader), then mapped to its record: the inbox's view of literal bytes.
#pragma once

#include "cmpp/Packets.h"
#include "mo/DeliverDecode.h"

inline mo::DecodedDeliver decodeDeliver(QByteArrayView body, cmpp::Version version = cmpp::Version::V2_0)
{
    bool fixedPartRead = false;
    const cmpp::Deliver deliver = cmpp::Deliver::readForgiving(body, cmpp::layoutOf(version), &fixedPartRead);
    return mo::recordOf(deliver, fixedPartRead, version);
}
