#pragma once

// Marker texts whose SHA-256 (PinHasher::hash) is stored as the pin_hash of a
// placeholder user: a backend account known here only from enrolments or
// synchronised data. They are not passwords; no password check accepts them.
namespace PlaceholderMarkers {
inline constexpr char kRemoteTeacher[] = "remote_teacher_placeholder"; // role "teacher"
inline constexpr char kRemoteStudent[] = "remote_student_placeholder"; // role "student"
inline constexpr char kRemoteUser[] = "remote_user_placeholder";       // role "student", made by sync
} // namespace PlaceholderMarkers
