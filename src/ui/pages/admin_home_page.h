#pragma once

#include "ui/pages/signed_in_page.h"

#include <QQmlEngine>

// The home page of the administrator: the user's name and sign-out.
class AdminHomePage : public SignedInPage {
    Q_OBJECT
    QML_NAMED_ELEMENT(AdminHomePageController)
public:
    explicit AdminHomePage(QObject *parent = nullptr) : SignedInPage(parent) {}
};
