// TCP sockets as the programs use them: one listener, connected streams, and client sockets.
// The implementations translate the host's error numbers once, here; callers see success or
// failure, and for the listener's set-up why it failed, in portable terms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vostrel::platform {

// Why a call failed, as the host tells it: its error number (errno, or the Winsock error) and
// the host's own text for it (strerror; FormatMessage on Windows), as UTF-8 without a line end.
// A number of 0 means that the host gave no reason.
struct SocketFailure {
    int number = 0;
    std::string text;
};

// A connected TCP stream, accepted by a listener or connected by a client.
class StreamSocket {
public:
    virtual ~StreamSocket() = default;
    // Receives once, at most capacity bytes. Returns the count, 0 when the peer closed,
    // -1 on an error or when the receive timeout expired.
    virtual int receive(char* buffer, int capacity) = 0;
    // Sends length bytes in one call. Returns the count sent, or -1. Never raises a signal.
    virtual int send(const char* data, int length) = 0;
    // Bounds every later receive to the given time. Returns false on failure.
    virtual bool setReceiveTimeout(int milliseconds) = 0;
    // Shuts the connection down in both directions. Returns false on failure.
    virtual bool shutdownBoth() = 0;
    // Closes the socket. Returns false when the close failed; later calls fail.
    virtual bool close() = 0;
    // The peer's dotted IPv4 text and port in host byte order. Returns false when unknown.
    virtual bool peerAddress(std::string& address, std::uint16_t& port) = 0;
    // The local dotted IPv4 text and port in host byte order. Returns false when unknown.
    virtual bool localAddress(std::string& address, std::uint16_t& port) = 0;
    // True when received bytes (or the peer's close) wait to be read. Does not wait.
    virtual bool hasPendingData() = 0;
    // Ends the connection's receiving from another thread: a receive waiting on it returns at
    // once, and so does every later one, with bytes that came before (they are still read) or
    // else with 0 or -1. Sending still works, so that such bytes can be answered. The socket
    // stays open until close(). Safe to call while another thread waits in receive(), but never
    // together with or after close().
    virtual void abort() = 0;
};

// How a connection attempt ended.
enum class ConnectOutcome {
    Connected,
    Refused,      // the peer's host answered that nothing listens on the port
    TimedOut,     // no answer within the time given
    Unreachable,  // no route to the peer's host or network
    BadAddress,   // the text is no IPv4 address by the host's reading; nothing was sent
    Failed,       // any other failure
};

// A TCP stream socket not yet connected.
class ClientSocket : public StreamSocket {
public:
    // Connects to a dotted IPv4 address within the time given (a negative time sets no limit
    // of this layer's own). The address is read as the host's inet_addr reads it, so "127.1"
    // is 127.0.0.1; a text it cannot read is not connected to.
    virtual ConnectOutcome connect(const std::string& address, std::uint16_t port,
                                   int timeoutMilliseconds) = 0;
};

// An IPv4 TCP socket that listens on every local address.
class ListenSocket {
public:
    virtual ~ListenSocket() = default;
    // Binds to the any address and the port. Returns false on failure.
    virtual bool bind(std::uint16_t port) = 0;
    // Starts listening with the given backlog. Returns false on failure.
    virtual bool listen(int backlog) = 0;
    // Sets the receive timeout of the listening socket. Returns false on failure.
    virtual bool setReceiveTimeout(int milliseconds) = 0;
    // Waits for one connection. Returns null when the accept failed, also after close().
    virtual std::unique_ptr<StreamSocket> accept() = 0;
    // Closes the socket; an accept() waiting on another thread then fails. Returns false on
    // failure. Safe to call while another thread waits in accept().
    virtual bool close() = 0;
    // Why the last bind(), listen() or setReceiveTimeout() that failed on this socket failed.
    virtual SocketFailure lastFailure() const = 0;
};

// What the programs need of the host's socket library.
class SocketApi {
public:
    virtual ~SocketApi() = default;
    // Starts the socket library (Winsock, in the version of the program's role; elsewhere
    // nothing to do). Returns false on failure. Each successful start is matched by one
    // cleanup().
    virtual bool startup() = 0;
    // Releases one start of the socket library. Returns false on failure.
    virtual bool cleanup() = 0;
    // Creates an IPv4 TCP socket for listening. Returns null on failure.
    virtual std::shared_ptr<ListenSocket> createListenSocket() = 0;
    // Creates an IPv4 TCP client socket. Returns null on failure.
    virtual std::unique_ptr<ClientSocket> createClientSocket() = 0;
    // Waits up to timeoutMilliseconds until one of the streams (made by this library) has
    // bytes or the peer's close to read, and sets readable[i] for each one that has. A stream
    // closed meanwhile counts as not readable. Returns false when the wait failed. Safe to call
    // while other threads use or close the streams.
    virtual bool waitReadable(const std::vector<std::shared_ptr<StreamSocket>>& streams,
                              int timeoutMilliseconds, std::vector<bool>& readable) = 0;
    // Why the calling thread's last startup(), cleanup() or socket creation of this interface
    // that failed, failed.
    virtual SocketFailure lastFailure() const = 0;
};

// The program that uses the socket library. Some hosts start the library differently for each.
enum class NetworkRole {
    Agent,   // the agent, its configuration check included
    Sender,  // the command sender
};

// The host's socket library as the program of the given role starts it.
SocketApi& systemSocketApi(NetworkRole role);

// The largest listen backlog that the host's socket library offers (SOMAXCONN). The kernel may
// lower it further (Linux: net.core.somaxconn).
int maxListenBacklog();

}  // namespace vostrel::platform
