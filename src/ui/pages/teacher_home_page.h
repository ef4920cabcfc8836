#pragma once

#include "ui/pages/signed_in_page.h"

#include <QQmlEngine>

// The home page of a signed-in teacher: the user's name and sign-out.
class TeacherHomePage : public SignedInPage {
    Q_OBJECT
    QML_NAMED_ELEMENT(TeacherHomePageController)
public:
    explicit TeacherHomePage(QObject *parent = nullptr) : SignedInPage(parent) {}
};
