#include "agent/output_source_query.h"

#include <iterator>
#include <limits>

#include "codec/text_readings.h"
#include "platform/system.h"

namespace vostrel {

namespace {

// BER tags of SNMPv1 (one byte each; SNMP uses no high tag numbers).
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kNull = 0x05;
constexpr std::uint8_t kObjectIdentifier = 0x06;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kGetRequest = 0xA0;
constexpr std::uint8_t kGetResponse = 0xA2;

// The most length bytes of a long-form length read: four give up to 4 GiB, far beyond any
// datagram, and more could only pad with zeros.
constexpr std::size_t kMostLengthBytes = 4;
// The most content bytes of an INTEGER read as a number.
constexpr std::size_t kMostIntegerBytes = 8;

// One row per way a query can end without a value, in the order of QueryFailure: its
// number, the exchange's outcome it comes from (Answered for an answer that carries no value,
// and for a check that asked nothing), and its words. Where the wait is named, it follows the
// words as whole seconds. A check that asked nothing answers 0, like a card's answer without a
// value, and is shown as such.
struct QueryFailureRow {
    QueryFailure failure;
    std::int32_t number;
    platform::DatagramOutcome outcome;
    const char* words;
    bool namesWait;
};

constexpr QueryFailureRow kFailureRows[] = {
    {QueryFailure::NotAsked, 0, platform::DatagramOutcome::Answered,
     "an answer without a value", false},
    {QueryFailure::AnswerWithoutValue, 0, platform::DatagramOutcome::Answered,
     "an answer without a value", false},
    {QueryFailure::StartupFailed, -1, platform::DatagramOutcome::StartupFailed,
     "the socket library could not be started", false},
    {QueryFailure::SocketFailed, -2, platform::DatagramOutcome::SocketFailed,
     "no UDP socket could be created", false},
    {QueryFailure::ReadinessFailed, -3, platform::DatagramOutcome::ReadinessFailed,
     "the socket could not be prepared for the wait", false},
    {QueryFailure::NoAnswer, -5, platform::DatagramOutcome::NoAnswer, "no answer within", true},
    {QueryFailure::EventsUnreadable, -6, platform::DatagramOutcome::EventsUnreadable,
     "the socket's events could not be read", false},
    {QueryFailure::NoReadEvent, -7, platform::DatagramOutcome::NoReadEvent,
     "woken without an answer to read", false},
    {QueryFailure::ReceiveFailed, -8, platform::DatagramOutcome::ReceiveFailed,
     "the receive failed (the card's host reports its SNMP port unreachable)", false},
};

constexpr bool failuresInOrder() {
    for (std::size_t i = 0; i < std::size(kFailureRows); ++i) {
        if (static_cast<std::size_t>(kFailureRows[i].failure) != i) return false;
        // A failure is 0 or less: every value a card can answer with is 1 or more.
        if (kFailureRows[i].number > 0) return false;
    }
    return static_cast<std::size_t>(QueryFailure::ReceiveFailed) + 1 == std::size(kFailureRows);
}
static_assert(failuresInOrder(), "one row per QueryFailure, in its order, each 0 or less");

const QueryFailureRow& rowOf(QueryFailure failure) {
    return kFailureRows[static_cast<std::size_t>(failure)];
}

// The failure that an exchange's outcome other than Answered stands for.
QueryFailure failureOf(platform::DatagramOutcome outcome) {
    for (const QueryFailureRow& row : kFailureRows) {
        if (row.outcome == outcome && row.outcome != platform::DatagramOutcome::Answered) {
            return row.failure;
        }
    }
    return QueryFailure::ReceiveFailed;
}

// The UPS-MIB's names of upsOutputSource's values, from 1.
constexpr const char* kOutputSourceNames[] = {"other",   "none",    "normal", "bypass",
                                              "battery", "booster", "reducer"};

// An object-identifier arc in BER base-128: seven bits a byte, most significant first, bit 7
// set on every byte but the last.
std::vector<std::uint8_t> encodeArc(std::uint32_t arc) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(arc & 0x7F)};
    for (arc >>= 7; arc != 0; arc >>= 7) {
        bytes.insert(bytes.begin(), static_cast<std::uint8_t>(0x80 | (arc & 0x7F)));
    }
    return bytes;
}

// The contents of the object identifier 1.3.6.1.4.1.<enterprise>.1.1.4.1.0: 1.3.6.1.4.1 (the
// first two arcs packed as 0x2B), the enterprise, then the UPS-MIB path of upsOutputSource
// below it (1.1.4.1) and instance 0. BER allows one encoding of an identifier, so an answer's
// identifier is the object asked for exactly when its bytes are these.
std::vector<std::uint8_t> outputSourceObject(std::uint32_t enterprise) {
    std::vector<std::uint8_t> oid{0x2B, 0x06, 0x01, 0x04, 0x01};
    const std::vector<std::uint8_t> enterpriseArc = encodeArc(enterprise);
    oid.insert(oid.end(), enterpriseArc.begin(), enterpriseArc.end());
    oid.insert(oid.end(), {0x01, 0x01, 0x04, 0x01, 0x00});
    return oid;
}

// The shortest two's-complement contents of an INTEGER, as BER requires.
std::vector<std::uint8_t> encodeInteger(std::int32_t value) {
    std::vector<std::uint8_t> bytes;
    auto rest = static_cast<std::int64_t>(value);
    for (;;) {
        bytes.insert(bytes.begin(), static_cast<std::uint8_t>(rest & 0xFF));
        rest >>= 8;  // arithmetic: the sign stays
        const bool signBit = (bytes.front() & 0x80) != 0;
        if ((rest == 0 && !signBit) || (rest == -1 && signBit)) return bytes;
    }
}

// Appends a tag, a definite length (short form below 128, else the shortest long form) and the
// contents.
void appendTlv(std::vector<std::uint8_t>& out, std::uint8_t tag,
               const std::vector<std::uint8_t>& contents) {
    out.push_back(tag);
    const std::size_t length = contents.size();
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        std::vector<std::uint8_t> digits;
        for (std::size_t rest = length; rest != 0; rest >>= 8) {
            digits.insert(digits.begin(), static_cast<std::uint8_t>(rest & 0xFF));
        }
        out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
        out.insert(out.end(), digits.begin(), digits.end());
    }
    out.insert(out.end(), contents.begin(), contents.end());
}

// Reads BER elements one after another from a range of bytes, never past its end. A failed
// read leaves the reader where it was.
class BerReader {
public:
    BerReader() = default;
    BerReader(const std::uint8_t* data, std::size_t size) : at_(data), left_(size) {}

    bool atEnd() const { return left_ == 0; }

    // Reads the next element, of any tag: its tag, and a reader over its contents. Fails on a
    // high tag number, an indefinite length, a long form of more than kMostLengthBytes bytes,
    // and contents that run past the range.
    bool nextAny(std::uint8_t& tag, BerReader& contents) {
        if (left_ < 2) return false;
        const std::uint8_t first = at_[0];
        if ((first & 0x1F) == 0x1F) return false;
        std::size_t header = 2;
        std::size_t length = at_[1];
        if ((length & 0x80) != 0) {
            const std::size_t count = length & 0x7F;
            if (count == 0 || count > kMostLengthBytes || left_ - 2 < count) return false;
            length = 0;
            for (std::size_t i = 0; i < count; ++i) length = (length << 8) | at_[2 + i];
            header += count;
        }
        if (length > left_ - header) return false;
        tag = first;
        contents = BerReader(at_ + header, length);
        at_ += header + length;
        left_ -= header + length;
        return true;
    }

    // Reads the next element, which must have the tag.
    bool next(std::uint8_t wanted, BerReader& contents) {
        const BerReader before = *this;
        std::uint8_t tag = 0;
        if (nextAny(tag, contents) && tag == wanted) return true;
        *this = before;
        return false;
    }

    // The whole range as a signed INTEGER of 1 to kMostIntegerBytes bytes.
    bool integer(std::int64_t& value) const {
        if (left_ == 0 || left_ > kMostIntegerBytes) return false;
        std::uint64_t bits = (at_[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
        for (std::size_t i = 0; i < left_; ++i) bits = (bits << 8) | at_[i];
        value = static_cast<std::int64_t>(bits);
        return true;
    }

    // True when the whole range is exactly these bytes.
    bool holds(const std::vector<std::uint8_t>& bytes) const {
        if (bytes.size() != left_) return false;
        for (std::size_t i = 0; i < left_; ++i) {
            if (at_[i] != bytes[i]) return false;
        }
        return true;
    }

private:
    const std::uint8_t* at_ = nullptr;
    std::size_t left_ = 0;
};

}  // namespace

std::vector<std::uint8_t> buildOutputSourceRequest(const char* community,
                                                   std::uint32_t enterprise,
                                                   std::int32_t requestId) {
    std::vector<std::uint8_t> binding;
    appendTlv(binding, kObjectIdentifier, outputSourceObject(enterprise));
    appendTlv(binding, kNull, {});
    std::vector<std::uint8_t> bindingList;
    appendTlv(bindingList, kSequence, binding);

    std::vector<std::uint8_t> pdu;
    appendTlv(pdu, kInteger, encodeInteger(requestId));
    appendTlv(pdu, kInteger, {0x00});  // error-status 0
    appendTlv(pdu, kInteger, {0x00});  // error-index 0
    appendTlv(pdu, kSequence, bindingList);

    std::size_t length = 0;
    while (community != nullptr && length < kMaxCommunityLength && community[length] != '\0') {
        ++length;
    }
    std::vector<std::uint8_t> message;
    appendTlv(message, kInteger, {0x00});  // version: SNMPv1
    appendTlv(message, kOctetString, std::vector<std::uint8_t>(community, community + length));
    appendTlv(message, kGetRequest, pdu);

    std::vector<std::uint8_t> datagram;
    appendTlv(datagram, kSequence, message);
    return datagram;
}

OutputSourceAnswer readOutputSourceAnswer(const std::uint8_t* data, std::size_t size,
                                          std::int32_t requestId, std::uint32_t enterprise) {
    OutputSourceAnswer verdict;
    BerReader datagram(data, size);
    BerReader message;
    if (!datagram.next(kSequence, message) || !datagram.atEnd()) return verdict;
    BerReader version, community, pdu;
    std::int64_t versionNumber = 0;
    if (!message.next(kInteger, version) || !version.integer(versionNumber) ||
        versionNumber != 0 || !message.next(kOctetString, community) ||
        !message.next(kGetResponse, pdu) || !message.atEnd()) {
        return verdict;
    }
    BerReader id, status, index, list, binding, object;
    std::int64_t idNumber = 0;
    std::int64_t statusNumber = 0;
    std::int64_t indexNumber = 0;
    if (!pdu.next(kInteger, id) || !id.integer(idNumber) || idNumber != requestId ||
        !pdu.next(kInteger, status) || !status.integer(statusNumber) ||
        !pdu.next(kInteger, index) || !index.integer(indexNumber) ||
        !pdu.next(kSequence, list) || !pdu.atEnd() || !list.next(kSequence, binding) ||
        !list.atEnd() || !binding.next(kObjectIdentifier, object) ||
        !object.holds(outputSourceObject(enterprise))) {
        return verdict;
    }
    std::uint8_t valueTag = 0;
    BerReader value;
    if (!binding.nextAny(valueTag, value) || !binding.atEnd()) return verdict;
    verdict.answers = true;
    std::int64_t number = 0;
    if (statusNumber == 0 && valueTag == kInteger && value.integer(number) && number >= 1 &&
        number <= std::numeric_limits<std::int32_t>::max()) {
        verdict.value = static_cast<std::int32_t>(number);
    }
    return verdict;
}

std::int32_t drawRequestId() {
    return static_cast<std::int32_t>(0x40000000u | (platform::unpredictableNumber() & 0x3FFFFFFFu));
}

std::int32_t resultNumber(const OutputSourceResult& result) {
    return result.hasValue() ? result.value() : rowOf(result.failure()).number;
}

std::string resultInWords(const OutputSourceResult& result, std::int32_t timeoutMs) {
    std::string words;
    if (result.value() > static_cast<std::int32_t>(std::size(kOutputSourceNames))) {
        words = "a value that names no output source";
    } else if (result.hasValue()) {
        words = kOutputSourceNames[result.value() - 1];
    } else {
        const QueryFailureRow& row = rowOf(result.failure());
        words = row.words;
        // The query's wait in whole seconds, as SNMP_GET_TIMEOUT= gives it.
        if (row.namesWait) words += " " + std::to_string(timeoutMs / 1000) + " s";
    }
    return words + " (" + std::to_string(resultNumber(result)) + ")";
}

OutputSourceResult OutputSourceQuery(platform::DatagramExchange& exchange, const char* address,
                                     const char* port, const char* community,
                                     std::int32_t timeoutMs, std::uint32_t enterprise,
                                     std::int32_t requestId) {
    const std::int32_t portNumber = readDecimalLikeAtoi(port);
    const auto udpPort =
        static_cast<std::uint16_t>(static_cast<std::uint32_t>(portNumber) & 0xFFFF);

    std::optional<std::int32_t> value;
    const platform::DatagramJudge isAnswer = [&value, requestId, enterprise](
                                                 const std::uint8_t* data, std::size_t size) {
        const OutputSourceAnswer answer = readOutputSourceAnswer(data, size, requestId, enterprise);
        if (answer.answers) value = answer.value;
        return answer.answers;
    };
    const platform::DatagramOutcome outcome = exchange.exchange(
        address, udpPort, buildOutputSourceRequest(community, enterprise, requestId), timeoutMs,
        isAnswer);
    if (outcome != platform::DatagramOutcome::Answered) return failureOf(outcome);
    if (!value) return QueryFailure::AnswerWithoutValue;
    return OutputSourceResult::answered(*value);
}

OutputSourceResult OutputSourceQuery(platform::DatagramExchange& exchange, const char* address,
                               const char* port, const char* community, std::int32_t timeoutMs,
                               std::uint32_t enterprise) {
    return OutputSourceQuery(exchange, address, port, community, timeoutMs, enterprise,
                             drawRequestId());
}

}  // namespace vostrel
