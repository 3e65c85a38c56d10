#include "net/ConnectionThread.h"

#include "net/Connection.h"

DWORD WINAPI ConnectionThread(LPVOID parameter) {
    auto* params = static_cast<ConnectionThreadParams*>(parameter);
    const SOCKET client = params->clientSocket;
    ISocketServerDelegate* delegate = params->delegate;
    ConnectionRegistry* registry = params->registry;
    ConnectionRegistry::Entry* registryEntry = params->registryEntry;
    const ConnectionBounds bounds = params->bounds;
    delete params;

    Connection(client, *delegate, bounds, ConnectionRegistry::ActivityOf(registryEntry)).Serve();
    // From here on the worker touches neither the delegate nor the registry.
    registry->CloseAndRemove(registryEntry);
    return 0;
}
