/*
 * Offers a non-copyable service that holds the database by reference and does not own it.
 */
#pragma once

#include <QHash>
#include <QString>

class AppDatabase;

// Loads course folders into course versions.
class CourseService {
public:
    explicit CourseService(AppDatabase &database);
    CourseService(const CourseService &) = delete;
    CourseService &operator=(const CourseService &) = delete;

private:
    AppDatabase &m_database;
};
