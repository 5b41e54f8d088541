#include "request_decoder.h"

#include <zlib.h>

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
    restart();
    lost_ = false;
    fresh_ = true; // the next host may go on numbering, or start at 1 again
}

void RequestDecoder::restart() {
    announced_ = false;
    stage_ = Stage::start;
    need_ = REQUEST_START_SIZE;
    field_.clear();
    packageLeft_ = 0;
    current_ = HostRequest{};
}

void RequestDecoder::announce(std::vector<HostRequest> &done) {
    if (!announceKills_ || announced_ || stage_ != Stage::start || field_.size() < HEADER_SIZE ||
        readU32(field_.data() + 4) != MSG_KILL) {
        return;
    }
    announced_ = true;
    HostRequest header;
    header.sequence = readU32(field_.data());
    header.type = MSG_KILL;
    header.wellFormed = true;
    header.headerOnly = true;
    done.push_back(std::move(header));
}

void RequestDecoder::note(Step step) {
    if (seen_ == Step::inStep) {
        seen_ = step;
    }
}

RequestDecoder::Step RequestDecoder::feed(const std::uint8_t *data, std::size_t size,
                                          std::vector<HostRequest> &done) {
    seen_ = Step::inStep;
    while (size > 0) {
        if (stage_ == Stage::skip) {
            const std::size_t take = std::min<std::size_t>(size, packageLeft_);
            packageLeft_ -= static_cast<std::uint32_t>(take);
            data += take;
            size -= take;
            if (packageLeft_ == 0) {
                finish(done); // not well formed
            }
            continue;
        }
        if (stage_ == Stage::package) {
            const std::size_t take = std::min<std::size_t>(size, packageLeft_);
            if (!current_.packageDropped) {
                current_.package.insert(current_.package.end(), data, data + take);
            }
            current_.packageCrc = static_cast<std::uint32_t>(
                crc32(current_.packageCrc, data, static_cast<uInt>(take)));
            packageLeft_ -= static_cast<std::uint32_t>(take);
            data += take;
            size -= take;
            if (packageLeft_ == 0) {
                finish(done);
            }
            continue;
        }
        const std::size_t take = std::min(size, need_ - field_.size());
        field_.insert(field_.end(), data, data + take);
        data += take;
        size -= take;
        announce(done);
        if (field_.size() == need_) {
            fieldComplete(done);
        }
    }
    return seen_;
}

// A request's start: a header of a request type and a body length a request can have, numbered
// after the last one or not; false, with the search one byte further on, for any other.
bool RequestDecoder::takeStart() {
    const std::uint32_t sequence = readU32(field_.data());
    const std::uint32_t type = readU32(field_.data() + 4);
    if (!isRequestType(type) || (lost_ && !likelyStart(sequence, type))) {
        loseStep();
        return false;
    }
    const std::uint32_t expected = lastSequence_ == 0xFFFFFFFFu ? 1 : lastSequence_ + 1;
    if (numbered_ && !lost_ && !fresh_ && sequence != expected) {
        note(Step::renumbered);
    }
    lost_ = false;
    fresh_ = false;
    numbered_ = true;
    lastSequence_ = sequence;
    current_.sequence = sequence;
    current_.type = type;
    return true;
}

namespace {

bool bodyLengthFits(std::uint32_t type, std::uint32_t bodyLength) {
    return type == MSG_KILL ? bodyLength == 0 : bodyLength > 0 && bodyLength <= MAX_BODY_LENGTH;
}

} // namespace

bool looksLikeRequestStart(const std::uint8_t *bytes) {
    const std::uint32_t type = readU32(bytes + 4);
    return readU32(bytes) != 0 && isRequestType(type) &&
           bodyLengthFits(type, readU32(bytes + HEADER_SIZE));
}

// While searching, what looks like a request's start must look like the next one: numbered a
// little after the last one (requests whose header never got whole to the device used numbers
// up) or a little after 1 (a new host), with a body length its type can have. Bytes that are
// no request (a package's, say, with the small numbers of its ZIP records) rarely pass for one.
bool RequestDecoder::likelyStart(std::uint32_t sequence, std::uint32_t type) const {
    constexpr std::uint32_t SKIPPED = 16;
    const bool numbered =
        sequence - 1 < SKIPPED || (numbered_ && sequence - lastSequence_ - 1 < SKIPPED);
    return numbered && bodyLengthFits(type, readU32(field_.data() + HEADER_SIZE));
}

void RequestDecoder::loseStep() {
    if (!lost_) {
        lost_ = true;
        note(Step::lost);
    }
    // The next byte may begin a request: keep all but the first.
    field_.erase(field_.begin());
    announced_ = false;
}

void RequestDecoder::fieldComplete(std::vector<HostRequest> &done) {
    switch (stage_) {
    case Stage::start: {
        if (!takeStart()) {
            return;
        }
        const std::uint32_t bodyLength = readU32(field_.data() + HEADER_SIZE);
        current_.message = field_;
        field_.clear();
        if (bodyLength > MAX_BODY_LENGTH) {
            // Too large to be ours: passed over unread, so the stream stays in step.
            stage_ = Stage::skip;
            packageLeft_ = bodyLength;
            return;
        }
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
        current_.message.insert(current_.message.end(), field_.begin(), field_.end());
        current_.wellFormed = decodeBody(field_.data(), field_.size(), current_);
        field_.clear();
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
    case Stage::skip:
        return;
    }
}

void RequestDecoder::finish(std::vector<HostRequest> &done) {
    done.push_back(std::move(current_));
    restart();
}

} // namespace tarn::devsim
