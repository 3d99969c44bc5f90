"""A first look at quvelon: what the module offers so far.

Run by scripts/quickstart after the module is installed; it grows with the
project, one short section per feature.
"""

import quvelon
from quvelon import DB

print("quvelon exports:", ", ".join(quvelon.__all__))

# A database in memory: no files, gone when closed.
db = DB()
print("opened:", db)
db.close()
print("after close:", db)

# DB is a context manager: leaving the block closes the database.
with DB() as db:
    print("inside with:", db)
print("after with:", db)
