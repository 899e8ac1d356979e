// Windows back end: to be written
