// (what input/reader.h names)
