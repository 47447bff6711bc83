#pragma once
// Exceptions of the BCF read side above the container: the reader, the
// pulse-data parser and the image planes.  Each carries its text as what().

#include <stdexcept>
#include <string>

namespace Norwel::Imaging::Spectrum {

class BcfReaderException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BcfReaderNotInTheListException : public BcfReaderException {
public:
    BcfReaderNotInTheListException()
        : BcfReaderException("Requested item is not in the list. Halting...") {}
    using BcfReaderException::BcfReaderException;
};

class BcfReaderUndefinedSpectDataTypeException : public BcfReaderException {
public:
    BcfReaderUndefinedSpectDataTypeException()
        : BcfReaderException("Undefined spectrum data type. Halting...") {}
    using BcfReaderException::BcfReaderException;
};

class SpectrumImageParserException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SpectrumImageParserLargeBinCountException : public SpectrumImageParserException {
public:
    SpectrumImageParserLargeBinCountException()
        : SpectrumImageParserException("Bin count is too large.") {}
    using SpectrumImageParserException::SpectrumImageParserException;
};

class SpectrumImageParserSizeMisMatchException : public SpectrumImageParserException {
public:
    SpectrumImageParserSizeMisMatchException()
        : SpectrumImageParserException(
              "Image sizes on the header and on the spectrum images mismatch. Halting...") {}
    using SpectrumImageParserException::SpectrumImageParserException;
};

// Pulse data that cannot be decoded without leaving a pixel's slot: a
// column beyond the width, a record too short for its pulses, a channel
// group past its span or past the channel count, no channels at all.
class SpectrumImageParserCorruptDataException : public SpectrumImageParserException {
public:
    using SpectrumImageParserException::SpectrumImageParserException;
};

class GetSizedValException : public std::runtime_error {
public:
    GetSizedValException() : std::runtime_error("Undefined read size.") {}
    using std::runtime_error::runtime_error;
};

class SpetrumImageReaderException : public std::runtime_error {
public:
    SpetrumImageReaderException() : std::runtime_error("Undefined data type. Halting...") {}
    using std::runtime_error::runtime_error;
};

}  // namespace Norwel::Imaging::Spectrum
