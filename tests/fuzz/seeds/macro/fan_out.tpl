@!include a
@!include b
@X
@!include c
@
