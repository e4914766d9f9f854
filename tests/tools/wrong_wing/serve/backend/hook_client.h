// (what serve/connection/http_connection.cpp names)
