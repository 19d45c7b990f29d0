line @A@
@!include self
