#pragma once
// Exceptions of the BCF container (SFS reader, item stream, inflater) and of
// the XML metadata reader.  Every class carries its text as what(); the ones
// with a fixed text also have a default constructor that uses it.

#include <stdexcept>
#include <string>

// Field read on a source that is not open.
class ReadItemsFromFileException : public std::runtime_error {
public:
    ReadItemsFromFileException() : std::runtime_error("File is not open") {}
    explicit ReadItemsFromFileException(const std::string& text) : std::runtime_error(text) {}
};

// Faults of the XML header of a BCF file.
class BcfMetadaReaderException : public std::runtime_error {
public:
    BcfMetadaReaderException() : std::runtime_error("Unknown data type!! Halting...") {}
    explicit BcfMetadaReaderException(const std::string& text) : std::runtime_error(text) {}
};

// The header text is not well-formed XML.
class BcfMetadaReaderParseException : public BcfMetadaReaderException {
public:
    explicit BcfMetadaReaderParseException(const std::string& text)
        : BcfMetadaReaderException(text) {}
};

// A value of the header that cannot be used (a width of 0, a number out of range).
class BcfMetadaReaderInvalidValueException : public BcfMetadaReaderException {
public:
    explicit BcfMetadaReaderInvalidValueException(const std::string& text)
        : BcfMetadaReaderException(text) {}
};

namespace Norwel::Imaging::Spectrum {

// A map or file beyond what a BCF file may hold (bcf/bcf_limits.h).
class BcfLimitException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value the other side of the conversion could not write back
// (bcf/bcf_limits.h), named with the field that holds it.
class BcfValueException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SfsFileReaderException : public std::runtime_error {
public:
    explicit SfsFileReaderException(const std::string& text) : std::runtime_error(text) {}
};

class SfsFileReaderFileNotFoundException : public SfsFileReaderException {
public:
    SfsFileReaderFileNotFoundException() : SfsFileReaderException("File not found") {}
    explicit SfsFileReaderFileNotFoundException(const std::string& text)
        : SfsFileReaderException(text) {}
};

class SfsFileReaderHeaderNotFoundException : public SfsFileReaderException {
public:
    SfsFileReaderHeaderNotFoundException() : SfsFileReaderException("SFS header not found") {}
    explicit SfsFileReaderHeaderNotFoundException(const std::string& text)
        : SfsFileReaderException(text) {}
};

class SfsFileReaderSFSFileNotFoundException : public SfsFileReaderException {
public:
    SfsFileReaderSFSFileNotFoundException() : SfsFileReaderException("SFS file not found") {}
    explicit SfsFileReaderSFSFileNotFoundException(const std::string& text)
        : SfsFileReaderException(text) {}
};

// A size, count, offset or index of the container that cannot be right, or a
// read that runs past the end of the file.  The text names what is wrong.
class SfsFileReaderCorruptFileException : public SfsFileReaderException {
public:
    explicit SfsFileReaderCorruptFileException(const std::string& text)
        : SfsFileReaderException(text) {}
};

class VirtualFileException : public std::runtime_error {
public:
    explicit VirtualFileException(const std::string& text) : std::runtime_error(text) {}
};

class VirtualFileReadingException : public VirtualFileException {
public:
    VirtualFileReadingException() : VirtualFileException("VirtualFile reading exception") {}
    explicit VirtualFileReadingException(const std::string& text) : VirtualFileException(text) {}
};

class ZlibInflaterException : public std::runtime_error {
public:
    ZlibInflaterException() : std::runtime_error("Zlib: could not initialize inflate") {}
    explicit ZlibInflaterException(const std::string& text) : std::runtime_error(text) {}
};

// A compressed block that does not inflate, or inflates beyond its bound.
class ZlibInflaterDataException : public ZlibInflaterException {
public:
    explicit ZlibInflaterDataException(const std::string& text) : ZlibInflaterException(text) {}
};

// A read through an item stream beyond the end of the item's data.
class SfsItemStreamException : public std::runtime_error {
public:
    explicit SfsItemStreamException(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace Norwel::Imaging::Spectrum
