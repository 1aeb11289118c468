// The frames the server hands to its extension, and the peer through which the extension answers.
#include "internal.h"

namespace plat::bridge
{

// Passes frames in the extension's type range to the extension, with one shared peer per
// connection, made on the first such frame, to answer through. The peer may outlive its
// connection, so it keeps its own identity and token, and its pointer to the connection is nulled
// when the process goes; from then on send() returns false.
class ConnectionPeer : public Peer
{
  public:
    explicit ConnectionPeer(Connection *connection)
        : connection_(connection), identity_(connection->peer), token_(*connection->token)
    {
    }
    const PeerIdentity &identity() const override
    {
        return identity_;
    }
    const plat::security::Token &token() const override
    {
        return token_;
    }
    bool send(uint16_t type, uint64_t request, std::span<const char> body) override
    {
        // Held through the whole send, so gone() cannot return while a send still uses the
        // connection.
        std::lock_guard<std::mutex> guard(lock_);
        if (!connection_)
            return false;
        std::span<const char> parts[] = {body};
        return connection_->send(static_cast<wire::Type>(type), 0, request, parts);
    }
    void gone()
    {
        std::lock_guard<std::mutex> guard(lock_);
        connection_ = nullptr;
    }

  private:
    std::mutex lock_;
    Connection *connection_; // null once the process is gone
    const PeerIdentity identity_;
    const plat::security::Token token_;
};

bool Connection::extensionFrame(const wire::FrameHeader &header, std::span<const char> body)
{
    const std::shared_ptr<Extension> &extension = server->options.extension;
    if (!extension || header.type < wire::kFirstExtensionType || header.type > wire::kLastExtensionType)
        return false;
    if (!peerView)
        peerView = std::make_shared<ConnectionPeer>(this);
    return extension->frame(peerView, header.type, header.request, body);
}

void Connection::extensionGone()
{
    // No extension frame was ever passed on, so the extension has no peer to forget.
    if (!peerView)
        return;
    // Cut off before the extension is told, so a send from inside disconnected() already returns
    // false.
    peerView->gone();
    server->options.extension->disconnected(peerView);
}

} // namespace plat::bridge
