// The command sender: sends one command to an agent or a UPS card and prints "OK" or "NG".
#include <iostream>
#include <string>

#include "codec/key_file.h"
#include "platform/net.h"
#include "platform/system.h"
#include "sender/sender_main_flow.h"

int main(int argc, char** argv) {
    // The key file lies beside the sender; without that folder there is no key file to read (a
    // bare name would read the working directory's).
    const std::string directory = vostrel::platform::programDirectory();
    vostrel::SenderHost host{
        vostrel::platform::systemSocketApi(vostrel::platform::NetworkRole::Sender),
        vostrel::systemLocalClock(),
        vostrel::systemExchangeTiming(),
        directory.empty() ? std::string() : directory + vostrel::kSenderKeyFileName,
        std::cout,
        std::cerr,
        vostrel::platform::resultWordEnding()};
    return vostrel::runSender(argc, argv, host);
}
