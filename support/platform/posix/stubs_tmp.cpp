// Temporary stand-ins so the program links until the back ends land.
