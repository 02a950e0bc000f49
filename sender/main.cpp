// The command sender: sends one command to an agent or a UPS card and prints "OK" or "NG".
#include <iostream>

#include "codec/secure_codec.h"
#include "platform/net.h"
#include "platform/system.h"
#include "sender/sender_main_flow.h"

int main(int argc, char** argv) {
    vostrel::SenderHost host{vostrel::platform::systemSocketApi(),
                             vostrel::systemLocalClock(),
                             vostrel::systemExchangeTiming(),
                             vostrel::platform::programDirectory() + vostrel::kSenderKeyFileName,
                             std::cout,
                             std::cerr};
    return vostrel::runSender(argc, argv, host);
}
