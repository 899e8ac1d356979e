// POSIX back end: to be written
