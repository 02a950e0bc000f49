/*
 * Turns one packet from the channel into a decision: a reply to send at once, a program to start,
 * or the end of the channel. The packet is decoded first, then held to the order of requests, then
 * to the limits that the configuration read left in limits_. Reading and binding happen here
 * through operations_, while a start is only described, for the caller to carry out.
 */
#include "platform/posix/privileged_dispatch.h"

namespace vostrel::platform::privsep {
namespace {

Reply refused(const Request& request, Refusal refusal) {
    Reply reply;
    reply.kind = ReplyKind::Refused;
    reply.sequence = request.sequence;
    reply.value = static_cast<std::uint32_t>(refusal);
    return reply;
}

}  // namespace

DispatchAnswer PrivilegedDispatch::handle(const std::uint8_t* data, std::size_t size,
                                          const int* descriptors, int descriptorCount) {
    DispatchAnswer answer;
    Request request;
    answer.broken = decodeRequest(data, size, descriptorCount, request);
    if (answer.broken != Broken::None) {
        answer.endChannel = true;
        return answer;
    }
    // The configuration is read once, first: everything else depends on what it says, and a
    // network side that asks again has no need to.
    if ((request.kind == RequestKind::ReadConfiguration) == configurationRead_) {
        // The two sides are equal for a second read (true, true) and for any other request before
        // the first read (false, false).
        answer.reply = refused(request, Refusal::OutOfOrder);
        return answer;
    }
    switch (request.kind) {
        case RequestKind::ReadConfiguration: {
            PrivilegedOperations::ConfigurationText text = operations_.readConfiguration();
            // Set whatever the status, so a failed read is not tried again and later requests are
            // held to the limits returned with it.
            configurationRead_ = true;
            limits_ = text.limits;
            answer.reply.kind = ReplyKind::Configuration;
            answer.reply.sequence = request.sequence;
            answer.reply.value = static_cast<std::uint32_t>(text.status);
            answer.reply.error = text.error;
            answer.descriptor = text.descriptor;
            break;
        }
        case RequestKind::BindListener:
            // The argument is compared before the cast below narrows it to 16 bits.
            if (request.argument != limits_.listenPort) {
                answer.reply = refused(request, Refusal::WrongPort);
            } else if (!operations_.isFreshSocket(descriptors[0])) {
                answer.reply = refused(request, Refusal::NotAFreshSocket);
            } else {
                // Bound is the kind even when the bind fails; the errno in error, 0 on success,
                // tells the two apart.
                answer.reply.kind = ReplyKind::Bound;
                answer.reply.sequence = request.sequence;
                answer.reply.error = operations_.bindListener(
                    descriptors[0], static_cast<std::uint16_t>(request.argument));
            }
            break;
        case RequestKind::StartScript:
            answer.start.program = StartOrder::Program::Script;
            answer.start.script = static_cast<ScriptKind>(request.argument);
            answer.reply.sequence = request.sequence;
            break;
        case RequestKind::SwitchCardOff: {
            // Cards count from 1, so argument 2 takes entry 1; an argument of 0 would index
            // outside the list.
            const std::vector<std::string>& arguments =
                limits_.switchOffArguments[request.argument - 1];
            if (arguments.empty()) {
                // The start's program stays None, so the caller sends this refusal at once.
                answer.reply = refused(request, Refusal::NotConfigured);
            } else {
                answer.start.program = StartOrder::Program::Sender;
                answer.start.arguments = arguments;
                answer.reply.sequence = request.sequence;
            }
            break;
        }
    }
    return answer;
}

}  // namespace vostrel::platform::privsep
