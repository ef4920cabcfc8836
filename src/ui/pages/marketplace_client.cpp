/*
 * Supplies the marketplace pages with the text for a failed call and a lazily made backend client.
 */
#include "ui/pages/marketplace_client.h"

#include "core/errors.h"
#include "services/shell/app_services.h"
#include "services/bundles/marketplace_api_service.h"

QString marketplaceFailureText(const std::exception &error)
{
    if (auto *api = dynamic_cast<const MarketplaceApiException *>(&error))
        return api->message();
    return describeError(error);
}

// The caller's pointer owns the client; once set, it is reused even if other services are passed.
MarketplaceApiService *ensureMarketplaceApi(std::shared_ptr<MarketplaceApiService> &client, AppServices *services)
{
    if (!client && services)
        client = std::make_shared<MarketplaceApiService>(services->secureStorage(), services->backendBaseUrl());
    return client.get();
}
