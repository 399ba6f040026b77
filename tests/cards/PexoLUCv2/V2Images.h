#pragma once
// A hand-built PexoLUCv2 ticket: the static record and one layout, every
// field a distinct value, and the card data they hold.

#include "support/PexoLucBench.h"

#include "Vastrel/VariantMap.h"

namespace PexoLucV2Test {

using PexoLucTest::Bytes;

// DateTimeC = DateC (day | month << 5 | (year - 1990) << 9) then TimeC
// (seconds / 2 | minute << 5 | hour << 11), both little-endian.
inline const char* const StaticHex =
    "11 12 14 13 A9 44 A3 6D" // status 17, passenger 18, device 0x1314, 2024-05-09T13:45:06
    "A3 19 1B 1A 22 42 83 18" // device type 10 | version 3, carrier 25, issuer 0x1A1B, 2023-01-02T03:04:06
    "21 22 24 23 25 00 27 26" // top-up: type 33, device type 34, device 0x2324, amount 37, zero, product 0x2627
    "43 40 A4 20 00 00 00 00"; // 2022-02-03T04:05:08, selector A

inline const char* const LayoutHex =
    "32 31 33 34 64 40 C5 28 35 36" // product 0: 0x3132, 51, 52, 2022-03-04T05:06:10, type 53, status 54
    "41 42 85 3E E6 30 44 43 45 46" // product 1: status 65, type 66, 2021-04-05T06:07:12, 0x4344, 69, 70
    "51 52 54 53 56 55 58 57 5A 59 5C 5B 5E 5D" // usage: type, device type, device, product, vehicle, route, execution, from
    "79 CE"                          // zone 0: id 7 count 9; zone 1: id 12 count 14
    "A6 3E 07 39 C7 3C 28 41";       // 2021-05-06T07:08:14, 2020-06-07T08:09:16

inline VariantMap expectedMap()
{
    VariantMap m;
    auto i = [&](const char* key, int v) { m[key] = Variant(v); };
    auto s = [&](const char* key, const char* v) { m[key] = Variant(std::string(v)); };
    i("state/status", 17);
    i("state/passengerType", 18);
    i("state/statusDeviceId", 0x1314);
    s("state/statusTimestamp", "2024-05-09T13:45:06Z");
    i("state/statusDeviceType", 10);
    i("info/version", 3);
    i("info/carrierId", 25);
    i("info/issuerId", 0x1A1B);
    s("info/issueTimestamp", "2023-01-02T03:04:06Z");
    i("topupLog/transactionType", 33);
    i("topupLog/deviceType", 34);
    i("topupLog/deviceId", 0x2324);
    i("topupLog/transactionAmount", 37);
    i("topupLog/productId", 0x2627);
    s("topupLog/transactionTimestamp", "2022-02-03T04:05:08Z");
    i("product0/productId", 0x3132);
    i("product0/initialValue", 51);
    i("product0/remainingValue", 52);
    s("product0/activationTimestamp", "2022-03-04T05:06:10Z");
    i("product0/productType", 53);
    i("product0/status", 54);
    i("product1/status", 65);
    i("product1/productType", 66);
    s("product1/activationTimestamp", "2021-04-05T06:07:12Z");
    i("product1/productId", 0x4344);
    i("product1/initialValue", 69);
    i("product1/remainingValue", 70);
    i("usageLog/transactionType", 0x51);
    i("usageLog/deviceType", 0x52);
    i("usageLog/deviceId", 0x5354);
    i("usageLog/productId", 0x5556);
    i("usageLog/vehicleId", 0x5758);
    i("usageLog/routeId", 0x595A);
    i("usageLog/routeExecutionId", 0x5B5C);
    i("usageLog/fromStopId", 0x5D5E);
    i("usageLog/zone0Id", 7);
    i("usageLog/zone0Count", 9);
    i("usageLog/zone1Id", 12);
    i("usageLog/zone1Count", 14);
    s("usageLog/transactionTimestamp", "2021-05-06T07:08:14Z");
    s("usageLog/initialTimestamp", "2020-06-07T08:09:16Z");
    return m;
}

} // namespace PexoLucV2Test
