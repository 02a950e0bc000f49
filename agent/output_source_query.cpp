#include "agent/output_source_query.h"

#include "codec/text_readings.h"

namespace vostrel {

namespace {

// An object-identifier arc in BER base-128: seven bits a byte, most significant first, bit 7
// set on every byte but the last.
std::vector<std::uint8_t> encodeArc(std::uint32_t arc) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(arc & 0x7F)};
    for (arc >>= 7; arc != 0; arc >>= 7) {
        bytes.insert(bytes.begin(), static_cast<std::uint8_t>(0x80 | (arc & 0x7F)));
    }
    return bytes;
}

// Appends a tag, a short-form length and the contents. Every length here stays below 128: the
// community is at most 16 bytes and an arc at most 5.
void appendTlv(std::vector<std::uint8_t>& out, std::uint8_t tag,
               const std::vector<std::uint8_t>& contents) {
    out.push_back(tag);
    out.push_back(static_cast<std::uint8_t>(contents.size()));
    out.insert(out.end(), contents.begin(), contents.end());
}

}  // namespace

std::vector<std::uint8_t> buildOutputSourceRequest(const char* community,
                                                   std::uint32_t enterprise) {
    // 1.3.6.1.4.1 (the first two arcs packed as 0x2B), the enterprise, then the UPS-MIB path of
    // upsOutputSource below it (1.1.4.1) and instance 0.
    std::vector<std::uint8_t> oid{0x2B, 0x06, 0x01, 0x04, 0x01};
    const std::vector<std::uint8_t> enterpriseArc = encodeArc(enterprise);
    oid.insert(oid.end(), enterpriseArc.begin(), enterpriseArc.end());
    oid.insert(oid.end(), {0x01, 0x01, 0x04, 0x01, 0x00});

    std::vector<std::uint8_t> binding;
    appendTlv(binding, 0x06, oid);
    appendTlv(binding, 0x05, {});  // NULL value
    std::vector<std::uint8_t> bindingList;
    appendTlv(bindingList, 0x30, binding);

    std::vector<std::uint8_t> pdu{0x02, 0x01, 0x01,   // request-id 1
                                  0x02, 0x01, 0x00,   // error-status 0
                                  0x02, 0x01, 0x00};  // error-index 0
    appendTlv(pdu, 0x30, bindingList);

    std::size_t length = 0;
    while (community != nullptr && length < kMaxCommunityLength && community[length] != '\0') {
        ++length;
    }
    std::vector<std::uint8_t> message{0x02, 0x01, 0x00};  // version: SNMPv1
    appendTlv(message, 0x04, std::vector<std::uint8_t>(community, community + length));
    appendTlv(message, 0xA0, pdu);  // GetRequest-PDU

    std::vector<std::uint8_t> datagram;
    appendTlv(datagram, 0x30, message);
    return datagram;
}

std::int32_t readOutputSourceAnswer(const std::vector<std::uint8_t>& answer) {
    if (answer.empty()) {
        return 0;
    }
    return static_cast<std::int8_t>(answer.back());
}

std::int32_t OutputSourceQuery(platform::DatagramExchange& exchange, const char* address,
                               const char* port, const char* community, std::int32_t timeoutMs,
                               std::uint32_t enterprise) {
    const std::int32_t portNumber = readDecimalLikeAtoi(port);
    const auto udpPort =
        static_cast<std::uint16_t>(static_cast<std::uint32_t>(portNumber) & 0xFFFF);

    std::vector<std::uint8_t> answer;
    switch (exchange.exchange(address, udpPort, buildOutputSourceRequest(community, enterprise),
                              timeoutMs, answer)) {
        case platform::DatagramOutcome::Answered: return readOutputSourceAnswer(answer);
        case platform::DatagramOutcome::StartupFailed: return kQueryStartupFailed;
        case platform::DatagramOutcome::SocketFailed: return kQuerySocketFailed;
        case platform::DatagramOutcome::ReadinessFailed: return kQueryReadinessFailed;
        case platform::DatagramOutcome::NoAnswer: return kQueryNoAnswer;
        case platform::DatagramOutcome::EventsUnreadable: return kQueryEventsUnreadable;
        case platform::DatagramOutcome::NoReadEvent: return kQueryNoReadEvent;
        case platform::DatagramOutcome::ReceiveFailed: return kQueryReceiveFailed;
    }
    return kQueryReceiveFailed;
}

}  // namespace vostrel
