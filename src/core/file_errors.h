#pragma once

#include "core/errors.h"

// A file or folder that cannot be read or written.
class FileSystemException : public AppException {
public:
    using AppException::AppException;
};
