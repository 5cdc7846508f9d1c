"""FTP server fixtures for the end-to-end tests (pyftpdlib on 127.x.y.z:21)."""
