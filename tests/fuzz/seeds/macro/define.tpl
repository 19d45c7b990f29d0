@NAME
abc
@@x
@
x @NAME@ y @@ z
