#pragma once

#include "ui/pages/signed_in_page.h"

#include <QQmlEngine>

// The home page of a signed-in student: the user's name and sign-out.
class StudentHomePage : public SignedInPage {
    Q_OBJECT
    QML_NAMED_ELEMENT(StudentHomePageController)
public:
    explicit StudentHomePage(QObject *parent = nullptr) : SignedInPage(parent) {}
};
