#include "db/app_database.h"

Watch<std::vector<ApiConfig>> AppDatabase::watchApiConfigs()
{
    return watch<std::vector<ApiConfig>>({ApiConfig::table().name}, [this] {
        return selectRows<ApiConfig>({}, {}, QStringLiteral("ORDER BY \"created_at\" DESC, \"base_url\" ASC"));
    });
}

qint64 AppDatabase::insertApiConfig(const QString &apiKeyHash, const QString &baseUrl, const QString &model,
                                    const QString &ttsModel, const QString &sttModel)
{
    auto optional = [](const QString &text) {
        const QString trimmed = text.trimmed();
        return trimmed.isEmpty() ? OptText() : OptText(trimmed);
    };
    ApiConfigsCompanion row = ApiConfigsCompanion::insert(baseUrl.trimmed(), model.trimmed(), apiKeyHash.trimmed());
    row.ttsModel = optional(ttsModel);
    row.sttModel = optional(sttModel);
    // The unique key treats NULL speech models as distinct, so a configuration
    // without one would be stored again at every save; IS compares NULL equal.
    const auto stored = select(QStringLiteral("SELECT \"id\" FROM \"api_configs\" WHERE \"base_url\" = ? AND "
                                              "\"model\" = ? AND \"tts_model\" IS ? AND \"stt_model\" IS ? AND "
                                              "\"api_key_hash\" = ? LIMIT 1"),
                               {row.baseUrl.value, row.model.value, sqlvalue::toVariant(row.ttsModel.value),
                                sqlvalue::toVariant(row.sttModel.value), row.apiKeyHash.value});
    if (!stored.empty())
        return stored.front().readInt(QStringLiteral("id"));
    // A configuration equal to a stored one is skipped; the stored row keeps its time.
    return insert(row, InsertMode::OrIgnore);
}

int AppDatabase::deleteApiConfigById(qint64 id)
{
    return deleteWhere<ApiConfig>(QStringLiteral("\"id\" = ?"), {id});
}
