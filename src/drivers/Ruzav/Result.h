#pragma once
// RuzavReader::Result: the result codes of the Ruzav terminal's readers.

namespace RuzavReader {

// 0 is success. Codes below 200 that are not listed are the terminal's own,
// taken from the result field of a B- or N-protocol answer.
enum Result : int {
    Success = 0,
    GeneralError = 200,
    MalformedMessage = 201,
    Timeout = 202,
    UseOneCard = 203,
    TapError = 204,
    SeePhone = 205,
    TripDataTooBig = 206,
    NoTicketsSelected = 207,
    AIDsConfigFailure = 208,
    nonEMVcardDetected = 900,
    EMVcardDetected = 901,
    FWdownloadStarted = 902,
};

} // namespace RuzavReader
