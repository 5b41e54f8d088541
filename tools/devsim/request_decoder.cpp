/*
 * Turns a byte stream that arrives in chunks of any size into requests. feed gathers bytes in
 * field_ until the need_ bytes of the current stage are there, fieldComplete reads them and
 * chooses the next stage, and finish hands the request over and resets for the next header.
 * Package bytes bypass field_ and go straight into the request. The decoder calls decodeBody only
 * with a whole body, which BodyReader then walks in wire order. Progress is kept between calls, so
 * one decoder serves one stream.
 */
#include "request_decoder.h"

#include <algorithm>

namespace tarn::devsim {

// Little-endian: 05 00 00 00 gives 5. The caller must have four bytes there. Each byte is widened
// before its shift, as a promoted int would have its sign bit hit by 24.
std::uint32_t readU32(const std::uint8_t *bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8U |
           static_cast<std::uint32_t>(bytes[2]) << 16U |
           static_cast<std::uint32_t>(bytes[3]) << 24U;
}

void appendU32(std::vector<std::uint8_t> &out, std::uint32_t value) {
    for (unsigned shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

namespace {

// Reads the fields of a body front to back; any read past the end marks the body bad.
class BodyReader {
public:
    BodyReader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    std::uint32_t u32() {
        // at_ never passes size_, so the subtraction cannot wrap.
        if (size_ - at_ < 4) {
            ok_ = false;
            return 0;
        }
        const std::uint32_t value = readU32(data_ + at_);
        at_ += 4;
        return value;
    }
    // A u32 size that counts the string's zero byte, then the bytes and the zero.
    std::string string() {
        const std::uint32_t size = u32();
        // The size counts the zero byte, so even an empty string has size 1, and 0 must be ruled
        // out before size - 1 is used as an index. Example: 03 00 00 00 'a' 'b' 00 gives "ab" and
        // moves at_ by 7.
        if (!ok_ || size == 0 || size > size_ - at_ || data_[at_ + size - 1] != 0) {
            ok_ = false;
            return {};
        }
        std::string text(reinterpret_cast<const char *>(data_ + at_), size - 1);
        at_ += size;
        return text;
    }
    // A u32 size of 1, then the byte.
    std::uint8_t option() {
        if (u32() != 1 || size_ - at_ < 1) {
            ok_ = false;
            return 0;
        }
        return data_[at_++];
    }
    // Bytes left over after the last field make the body bad too.
    bool complete() const { return ok_ && at_ == size_; }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

} // namespace

// A failed read does not stop the later ones, but ok_ stays false, so on false the request may
// hold some decoded fields.
bool decodeBody(const std::uint8_t *body, std::size_t size, HostRequest &request) {
    BodyReader reader(body, size);
    switch (request.type) {
    case MSG_INSTALL:
        request.appName = reader.string();
        request.packageSize = reader.u32();
        break;
    case MSG_UNINSTALL:
        request.appName = reader.string();
        break;
    case MSG_LAUNCH:
        request.appName = reader.string();
        request.launchOption1 = reader.option();
        request.launchOption2 = reader.option();
        request.keepLink = reader.option();
        request.arguments = reader.string();
        break;
    case MSG_KILL:
        break;
    default:
        return false;
    }
    return reader.complete();
}

void RequestDecoder::reset() {
    stage_ = Stage::header;
    need_ = HEADER_SIZE;
    field_.clear();
    packageLeft_ = 0;
    current_ = HostRequest{};
}

void RequestDecoder::feed(const std::uint8_t *data, std::size_t size,
                          std::vector<HostRequest> &done) {
    while (size > 0) {
        if (stage_ == Stage::package) {
            // Bytes beyond the package stay in data and start the next header.
            const std::size_t take = std::min<std::size_t>(size, packageLeft_);
            if (!current_.packageDropped) {
                current_.package.insert(current_.package.end(), data, data + take);
            }
            packageLeft_ -= static_cast<std::uint32_t>(take);
            data += take;
            size -= take;
            if (packageLeft_ == 0) {
                finish(done);
            }
            continue;
        }
        // Takes no more than the field lacks: of 10 bytes fed to a fresh decoder, 8 fill the
        // header and 2 begin the body length.
        const std::size_t take = std::min(size, need_ - field_.size());
        field_.insert(field_.end(), data, data + take);
        data += take;
        size -= take;
        if (field_.size() == need_) {
            fieldComplete(done);
        }
    }
}

void RequestDecoder::fieldComplete(std::vector<HostRequest> &done) {
    current_.message.insert(current_.message.end(), field_.begin(), field_.end());
    switch (stage_) {
    case Stage::header:
        current_.sequence = readU32(field_.data());
        current_.type = readU32(field_.data() + 4);
        field_.clear();
        if (current_.type < MSG_INSTALL || current_.type > MSG_KILL) {
            finish(done); // no payload we could find the end of
            return;
        }
        stage_ = Stage::bodyLength;
        need_ = 4;
        return;
    case Stage::bodyLength: {
        const std::uint32_t bodyLength = readU32(field_.data());
        field_.clear();
        // Checked before need_ is set, so field_ cannot grow past the limit.
        if (bodyLength > MAX_BODY_LENGTH) {
            finish(done);
            return;
        }
        // feed completes a field only while it has input, so a stage needing 0 bytes would hold
        // the request back until more data came.
        if (bodyLength == 0) {
            current_.wellFormed = decodeBody(nullptr, 0, current_);
            finish(done);
            return;
        }
        stage_ = Stage::body;
        need_ = bodyLength;
        return;
    }
    case Stage::body:
        current_.wellFormed = decodeBody(field_.data(), field_.size(), current_);
        field_.clear();
        // A package size of 0 leaves nothing to wait for, and feed relies on packageLeft_ being
        // above 0 in the package stage.
        if (current_.type == MSG_INSTALL && current_.wellFormed && current_.packageSize > 0) {
            stage_ = Stage::package;
            packageLeft_ = current_.packageSize;
            current_.packageDropped = current_.packageSize > MAX_KEPT_PACKAGE;
            if (!current_.packageDropped) {
                current_.package.reserve(current_.packageSize);
            }
            return;
        }
        finish(done);
        return;
    case Stage::package:
        return;
    }
}

void RequestDecoder::finish(std::vector<HostRequest> &done) {
    // The reset must follow the move: it gives current_ a fresh value again.
    done.push_back(std::move(current_));
    reset();
}

} // namespace tarn::devsim
