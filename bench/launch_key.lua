-- wrk script: every request carries the console's launch key, read from the
-- file named by QUORVEL_LAUNCH_KEY_FILE (so the key is on no command line).
local path = assert(os.getenv("QUORVEL_LAUNCH_KEY_FILE"), "QUORVEL_LAUNCH_KEY_FILE is not set")
local file = assert(io.open(path, "r"))
local key = file:read("*l")
file:close()
wrk.headers["Authorization"] = "Bearer " .. key
