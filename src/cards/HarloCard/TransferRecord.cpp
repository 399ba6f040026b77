/*
 * Decodes one transfer record into a VariantMap by popping fields in a fixed order from a cursor
 * over the record, so each pop's width sets every later field's offset.
 */
#include "cards/HarloCard/TransferRecord.h"

#include "rfid/CardUtils.h"

namespace HarloCard {

namespace {

// Card fields go into the map as signed ints; unsigned32 keeps 32-bit ids unsigned so values above
// INT_MAX stay positive.
Variant integer(unsigned value)
{
    return Variant(static_cast<int>(value));
}

Variant unsigned32(uint32_t value)
{
    return Variant(static_cast<unsigned int>(value));
}

Variant dateTime(BytePosition& it)
{
    return Variant(popReverseDateTimeC2(it).toString("%Y-%m-%dT%H:%M:%SZ"));
}

} // namespace

VariantMap decodeTransferRecord(std::vector<uint8_t>& record, const char* stationKey)
{
    BytePosition it(record);
    it.skip(2);
    VariantMap m;
    // Byte 2 packs three fields: 0xA5 gives mapVersion 2, checkOut true, accumulatedCnt 5.
    const uint8_t b2 = popByte(it);
    m["mapVersion"] = integer(b2 >> 6);
    m["checkOut"] = Variant(bool(b2 & 0x20));
    m["accumulatedCnt"] = integer(b2 & 0x1F);
    m["serialNo"] = integer(popByte(it));
    it.skip(1);
    const uint8_t b5 = popByte(it);
    m["groupCode"] = integer(b5 >> 5);
    m["typeCode"] = integer(b5 & 0x1F);
    m["agencyId"] = integer(popByte(it));
    m["zoneId"] = integer(popByte(it));
    m["stageId"] = integer(popReverseShort(it));
    m["routeId"] = integer(popReverseShort(it));
    m["stopId"] = integer(popReverseShort(it));
    m["terminalId"] = unsigned32(popReverseLong(it));
    // Byte 18 holds the pass type in its high nibble and the slot number in its low one.
    const uint8_t b18 = popByte(it);
    m["transPassType"] = integer(b18 >> 4);
    m["transPassSlotNo"] = integer(b18 & 0x0F);
    for (const char* key : {"passInfo/regionId", "passInfo/agencyId", "passInfo/groupId", "passInfo/detailId"})
        m[key] = integer(popByte(it));
    m["useDate"] = dateTime(it);
    m["useAmount"] = integer(popReverseShort(it));
    m["penaltyFare"] = integer(popReverseShort(it));
    m["passInfo/remainTrips"] = integer(popReverseShort(it));
    it.skip(1);
    m["vehicleId"] = unsigned32(popReverseLong(it));
    m["startTrip/date"] = dateTime(it);
    m["startTrip/samId"] = unsigned32(popReverseLong(it));
    m[stationKey] = integer(popReverseShort(it));
    // The one little-endian field of the record.
    const uint16_t acc = popShort(it);
    // The top 4 bits count trips and the low 12 bits are the amount: 0x2064 gives 2 trips and 100.
    m["accTripCount"] = integer(acc >> 12);
    m["accTripAmount"] = integer(acc & 0x0FFF);
    // Bits 3-0 are check-in and check-out of pass 1, then of pass 2; the higher bits are ignored.
    const uint8_t airport = popByte(it);
    m["airport/pass1/checkIn"] = Variant(bool(airport & 0x08));
    m["airport/pass1/checkOut"] = Variant(bool(airport & 0x04));
    m["airport/pass2/checkIn"] = Variant(bool(airport & 0x02));
    m["airport/pass2/checkOut"] = Variant(bool(airport & 0x01));
    return m;
}

} // namespace HarloCard
