#pragma once

#include <QString>

#include <exception>
#include <memory>

class AppServices;
class MarketplaceApiService;

// What a page shows for a failed backend call: a backend error reads as its
// message alone, any other error as describeError gives it.
QString marketplaceFailureText(const std::exception &error);

// The page's own marketplace client, made from the running services on first
// use; null while there are none.
MarketplaceApiService *ensureMarketplaceApi(std::shared_ptr<MarketplaceApiService> &client, AppServices *services);
